// Reports how late asynchronous executions resume after async.sleep(0.1):
// calls are started one every 15 ms, so their deadlines fall at every phase
// of the resume thread's scan, and each call's lateness is the time from its
// start to its callback, less the 100 ms it slept.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_script.h"
#include "bench/luau/bench_support.h"
#include "spdlog/spdlog.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Adding 0.5 rounds to the nearest rank: for 300 values and p = 0.99, 296.01 + 0.5 is cut to
  // index 296. At least one value is needed, since size() - 1 is unsigned.
  const size_t i = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 300;
  constexpr auto kSpacing = std::chrono::milliseconds(15);
  constexpr double kSleepMs = 100.0;
  // Messages below warn are dropped here and in the execution logger, so writing them does not add
  // to the measured times.
  spdlog::set_level(spdlog::level::warn);
  ombrel::GetLuaExecutionLogger()->set_level(spdlog::level::warn);

  auto engine = std::make_unique<ombrel::LuauEngine>();
  const std::string bytecode = CompileLuau(
      "ombrel.ExcelFunction({name = 'bench.Nap', execution_type = 'async'}, function() async.sleep(0.1) return 1 end)");
  const std::vector<ombrel::LuauScript> scripts = {{"bench", bytecode.data(), bytecode.size(), "{}"}};
  if (!engine->LoadScripts(scripts)) {
    std::fprintf(stderr, "loading the bench script failed\n");
    return 1;
  }

  std::mutex mutex;
  std::condition_variable done;
  std::vector<double> lateness;
  int failures = 0;
  lateness.reserve(static_cast<size_t>(calls));
  const Clock::time_point first = Clock::now();
  for (int i = 0; i < calls; ++i) {
    // Each start is counted from first, not from the previous call, so one late start does not
    // shift the rest: call 20 is due at 300 ms.
    std::this_thread::sleep_until(first + i * kSpacing);
    const Clock::time_point start = Clock::now();
    // start is captured by value because it ends with this loop pass. The shared results are
    // captured by reference and must outlive the callbacks.
    engine->ExecuteAsync("bench.Nap", {}, [&, start](ombrel::XLValue result) {
      // The time is taken before the lock, so waiting for other callbacks is not counted. A
      // callback 130 ms after its start records 30 ms.
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() - kSleepMs;
      std::lock_guard<std::mutex> lock(mutex);
      if (result.IsError()) ++failures;
      lateness.push_back(ms);
      done.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers calls that finished before this wait began. Failed calls count as
    // completed, since they add a lateness too.
    if (!done.wait_for(lock, std::chrono::seconds(60), [&] { return lateness.size() == static_cast<size_t>(calls); })) {
      std::fprintf(stderr, "only %zu of %d calls completed\n", lateness.size(), calls);
      return 1;
    }
  }
  // Every call has reported by now, so lateness is read without the lock.
  const double p50 = Percentile(lateness, 0.50);
  const double p99 = Percentile(lateness, 0.99);
  const double worst = *std::max_element(lateness.begin(), lateness.end());
  const double best = *std::min_element(lateness.begin(), lateness.end());
  std::printf("async_sleep_bench (%d calls of async.sleep(0.1), one every %lld ms; %zu async states, %zu workers)\n",
              calls, static_cast<long long>(kSpacing.count()), engine->AsyncStateCount(), engine->WorkerCount());
  std::printf("  %-44s %10.1f ms\n", "lateness p50", p50);
  std::printf("  %-44s %10.1f ms   (goal <= 60)     %s\n", "lateness p99", p99, p99 <= 60 ? "met" : "NOT met");
  std::printf("  %-44s %10.1f ms .. %.1f ms\n", "lateness range", best, worst);
  if (failures != 0) std::printf("  %d calls failed\n", failures);
  // This resets engine, so the state and worker counts had to be printed earlier.
  DestroyEngineAndWait(engine);
  // Missing the lateness goal changes only the printed verdict; failed calls alone make the exit
  // code 1 here.
  return failures == 0 ? 0 : 1;
}
