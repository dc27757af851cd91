// Many more asynchronous calls than the pool has states, each holding its
// state through async.sleep(0.05). The add-in's answer to a call that found
// no free state is replayed as Excel would see it: #N/A is not final, and the
// call is sent again 500 ms later. For each N prints wall time, CPU time of
// the process and sends per call: each send is answered by one
// recalculation of its cell (goal: at most 2 beyond its first calculation).
//
//   async_queue_bench [--calls N]     (default: 1000, then 10000)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_script.h"
#include "addin/rtd/async_completion.h"
#include "bench/bench_args.h"
#include "bench/luau/bench_support.h"
#include "common/text_conversion.h"
#include "spdlog/spdlog.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double sendsPerCall = 0;
  int mostSends = 0;
  int wrong = 0;
  bool complete = false;
};

// N distinct calls, each with the topic as its share key, as the stubs make them.
Figures Run(ombrel::LuauEngine& engine, int calls) {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<Clock::time_point, int>> resends;  // due times grow along it
  std::vector<int> sends(static_cast<size_t>(calls), 0);
  int done = 0;
  int wrong = 0;
  bool stop = false;

  std::function<void(int)> send = [&](int i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++sends[static_cast<size_t>(i)];
    }
    const ombrel::WString key = ombrel::Utf8ToWide("bench.Nap#" + std::to_string(i));
    engine.ExecuteAsync("bench.Nap", {ombrel::XLValue(i)},
                        ombrel::AsyncResultCallback(
                            [&, i](ombrel::XLValue result) {
                              std::lock_guard<std::mutex> lock(mutex);
                              if (result.IsError() && result.ErrorCode() == xlerrNA) {
                                resends.emplace_back(Clock::now() + ombrel::kTransientRetryDelay, i);
                              } else {
                                const bool number = result.IsNumber() || result.Type() == xltypeInt;
                                if (!number || result.AsNumber() != i) ++wrong;
                                ++done;
                              }
                              changed.notify_all();
                            },
                            key));
  };

  std::thread resender([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || !resends.empty(); });
      if (stop) return;
      const auto [due, i] = resends.front();
      if (Clock::now() < due) {
        changed.wait_until(lock, due);
        continue;
      }
      resends.pop_front();
      lock.unlock();
      send(i);
      lock.lock();
    }
  });

  const std::clock_t cpuStart = std::clock();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) send(i);
  Figures figures;
  {
    std::unique_lock<std::mutex> lock(mutex);
    const auto limit = std::chrono::seconds(120 + calls / 20);
    figures.complete = changed.wait_for(lock, limit, [&] { return done == calls; });
    stop = true;
    changed.notify_all();
  }
  figures.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  resender.join();
  std::lock_guard<std::mutex> lock(mutex);
  long long total = 0;
  for (int s : sends) {
    total += s;
    if (s > figures.mostSends) figures.mostSends = s;
  }
  figures.sendsPerCall = static_cast<double>(total) / calls;
  figures.wrong = wrong + (calls - done);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int only = Arg(argc, argv, "--calls", 0);
  const std::vector<int> sizes = only > 0 ? std::vector<int>{only} : std::vector<int>{1000, 10000};
  spdlog::set_level(spdlog::level::warn);
  ombrel::GetLuaExecutionLogger()->set_level(spdlog::level::off);

  auto engine = std::make_unique<ombrel::LuauEngine>();
  const std::string bytecode = CompileLuau(
      "ombrel.ExcelFunction({name = 'bench.Nap', execution_type = 'async'}, "
      "function(i) async.sleep(0.05) return i end)");
  const std::vector<ombrel::LuauScript> scripts = {{"bench", bytecode.data(), bytecode.size(), "{}"}};
  if (!engine->LoadScripts(scripts)) {
    std::fprintf(stderr, "loading the bench script failed\n");
    return 1;
  }
  std::printf("async_queue_bench (distinct calls of async.sleep(0.05); %zu async states, %zu workers; "
              "#N/A sent again after %lld ms)\n",
              engine->AsyncStateCount(), engine->WorkerCount(),
              static_cast<long long>(ombrel::kTransientRetryDelay.count()));
  std::printf("  %8s %10s %10s %12s %14s %10s %8s\n", "calls", "wall s", "CPU s", "calls/s", "sends per call",
              "most sends", "goal");
  bool ok = true;
  for (int calls : sizes) {
    const Figures f = Run(*engine, calls);
    const bool met = f.complete && f.wrong == 0 && f.mostSends <= 2;
    ok = ok && f.complete && f.wrong == 0;
    std::printf("  %8d %10.2f %10.2f %12.0f %14.2f %10d %8s\n", calls, f.wallSeconds, f.cpuSeconds,
                calls / f.wallSeconds, f.sendsPerCall, f.mostSends, met ? "met" : "NOT met");
    if (f.wrong != 0) std::printf("  %d calls did not complete with their value\n", f.wrong);
    std::fflush(stdout);
  }
  DestroyEngineAndWait(engine);
  return ok ? 0 : 1;
}
