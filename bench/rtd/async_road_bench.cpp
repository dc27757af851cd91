// The asynchronous road against the RTD server's core, beside a raw
// DEALER->ROUTER round trip, in one run:
// - latency from an asynchronous stub's call of a function that does not
//   yield to its "D" answered "OK" (goal: at most twice the raw round trip);
// - completions per second with many distinct topics in flight.
// The server runs in this process on the fixed command port (run it alone,
// or in a namespace of its own); topics are connected there first, as Excel
// would have done.
//
//   async_road_bench [--calls N] [--topics T] [--rounds R]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_args.h"
#include "bench/bench_stats.h"
#include "bench/in_process_rtd.h"
#include "bench/quiet_logs.h"
#include "bench/raw_round_trip.h"
#include "bench/stub_topic.h"
#include "addin/luau/async_stubs.h"
#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_script.h"
#include "addin/luau/luau_stub_registry.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/rtd/topic_key.h"
#include "addin/rtd/zmq_rtd_client.h"
#include "addin/shell/addin_state.h"
#include "bench/luau/bench_support.h"
#include "common/rtd_endpoints.h"
#include "common/text_conversion.h"
#include "rtd_server/core/rtd_server_core.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrel::WString;
using ombrel::XLValue;
using namespace ombrel::bench;

// The id RunAsyncStub is called with; main ties it to "Bench.Echo" in the registry before the
// first call.
constexpr char kStub[] = "STUB_LUAUX_001";
// Returns its argument without yielding, so the latency figure holds the road's cost and next to
// nothing of the function's. The name must stay equal to the one main gives to Register and
// AsyncTopicOf.
constexpr char kScript[] = R"(
ombrel.ExcelFunction({ name = "Bench.Echo", execution_type = "async" }, function(x) return x end)
)";

// `calls` is the number of latency samples; each of the `rounds` puts `topics` calls in flight.
// The defaults need 2000 + 3 * 1000 = 5000 connected topics.
struct Options {
  int calls = 2000;
  int topics = 1000;
  int rounds = 3;
};

// Records when each topic's "D" was answered.
class Answers {
 public:
  // Forgets an earlier answer, so that Wait cannot return a time from before the call. It has to
  // run before the call is made: armed afterwards, it could erase the answer being waited for.
  void Arm(const std::string& topic) {
    std::lock_guard lock(m_mutex);
    m_answered.erase(topic);
  }
  void Answered(const std::string& topic, bool ok) {
    // The time is taken before the lock, so waiting for the mutex does not lengthen the measured
    // latency.
    const auto now = Clock::now();
    std::lock_guard lock(m_mutex);
    // emplace keeps the first time when a topic is answered again before the next Arm. A failed
    // "D" is only counted; its waiter goes on waiting for an OK until the timeout.
    if (ok) m_answered.emplace(topic, now);
    if (!ok) ++m_failures;
    m_changed.notify_all();
  }
  // When the topic was answered; nothing after 30 s.
  std::optional<Clock::time_point> Wait(const std::string& topic) {
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping, so an answer that came before Wait is found at
    // once, and a wake-up for another topic goes back to sleep.
    if (!m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_answered.count(topic) != 0; })) {
      return std::nullopt;
    }
    return m_answered[topic];
  }
  long Failures() {
    std::lock_guard lock(m_mutex);
    return m_failures;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::unordered_map<std::string, Clock::time_point> m_answered;
  long m_failures = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.calls = Arg(argc, argv, "--calls", o.calls);
  o.topics = Arg(argc, argv, "--topics", o.topics);
  o.rounds = Arg(argc, argv, "--rounds", o.rounds);

  QuietLogs();

  ombrel::rtd::RtdServerCore server;
  // The port "*" lets ZeroMQ pick a free one for the second endpoint; only the command port is
  // fixed.
  if (!server.StartTransport(std::make_shared<NullNotifier>(), ombrel::kRtdCommandEndpoint, "tcp://127.0.0.1:*")) {
    std::fprintf(stderr, "the RTD server could not bind %s\n", ombrel::kRtdCommandEndpoint);
    return 1;
  }

  const std::string bytecode = CompileLuau(kScript);
  // The script is given the bytecode as a pointer and a length, so the string stays in a variable
  // declared ahead of the engine, which outlives it.
  const std::vector<ombrel::LuauScript> scripts{{"bench", bytecode.data(), bytecode.size(), "{}"}};
  auto engine = std::make_unique<ombrel::LuauEngine>();
  if (!engine->LoadScripts(scripts)) {
    std::fprintf(stderr, "the bench script did not load\n");
    return 1;
  }
  ombrel::SetGlobalLuauEngine(engine.get());
  ombrel::LuauStubRegistry::Instance().Register(kStub, OMBREL_W("Bench.Echo"));
  // Must be in place before the first stub call: it answers xlfRtd with #N/A and success, as for a
  // topic that has no value yet.
  ombrel::excel::SetEntryPoint(&PlaceholderExcel);
  ombrel::g_async_initialized.store(true);
  Answers answers;
  ombrel::ZmqRtdClient& client = ombrel::ZmqRtdClient::Instance();
  // The client is a singleton that outlives main's locals, and the observer holds a reference to
  // `answers`; it is taken off again before main returns.
  client.SetDirtyObserver([&answers](const std::string& topic, bool ok) { answers.Answered(topic, ok); });

  // Every topic is connected first, as Excel does before "D" can succeed.
  const int total = o.calls + o.rounds * o.topics;
  std::vector<std::string> topics;
  for (int i = 0; i < total; ++i) {
    // Has to be the very text the stub builds for the same number, since the observer's topic is
    // looked up by it in `answers`.
    const WString topic = AsyncTopicOf(OMBREL_W("Bench.Echo"), Number(i));
    server.Connect(i + 1, {topic});
    topics.push_back(ombrel::WideToUtf8(topic));
  }

  RawEcho echo;
  // The same frames go to the plain echo and to the server core, so the two raw measurements
  // differ in the receiver alone.
  const std::vector<std::string> dirty{"D", topics.back(), ""};
  // With --topics 10 the raw measurements keep 10 messages in flight, with 1000 they keep 64.
  const int window = std::min(o.topics, 64);
  const RawFigures raw = MeasureRaw(echo.Endpoint(), dirty, o.calls, o.topics, window);
  const RawFigures rawServer = MeasureRaw(ombrel::kRtdCommandEndpoint, dirty, o.calls, o.topics, window);

  XLOPER12 missing{};
  missing.xltype = xltypeMissing;
  XLValue slot;
  // The number comes first and the other seven arguments are missing, exactly as AsyncTopicOf
  // builds the key; another count or order would give a topic that was not connected.
  const auto call = [&](int i) {
    const XLOPER12 arg = Number(i);
    ombrel::RunAsyncStub(kStub, slot, {&arg, &missing, &missing, &missing, &missing, &missing, &missing, &missing});
  };

  // Latency, one call at a time.
  std::vector<double> latencies;
  for (int i = 0; i < o.calls; ++i) {
    // Armed before the clock starts, which keeps the lock and the erase out of the sample.
    answers.Arm(topics[i]);
    const auto start = Clock::now();
    call(i);
    const auto done = answers.Wait(topics[i]);
    // One lost answer ends the loop after its 30 s instead of waiting as long for each call left;
    // the short sample count then fails the run.
    if (!done) break;
    latencies.push_back(std::chrono::duration<double, std::micro>(*done - start).count());
  }

  // Throughput: all topics of a round in flight at once.
  double bestRate = 0;
  for (int r = 0; r < o.rounds; ++r) {
    const int first = o.calls + r * o.topics;
    // The whole round is armed before its first call, because early answers arrive while later
    // calls are still being made.
    for (int i = 0; i < o.topics; ++i) answers.Arm(topics[first + i]);
    const auto start = Clock::now();
    for (int i = 0; i < o.topics; ++i) call(first + i);
    Clock::time_point last = start;
    bool complete = true;
    for (int i = 0; i < o.topics && complete; ++i) {
      const auto done = answers.Wait(topics[first + i]);
      complete = done.has_value();
      // Answers may come in another order than the calls, so the round ends at the latest time
      // among them, not at that of the last Wait.
      if (complete) last = std::max(last, *done);
    }
    // An incomplete round gives no rate. 1000 topics whose latest answer came 0.05 s after the
    // start give 20000 per second.
    if (complete) bestRate = std::max(bestRate, o.topics / std::chrono::duration<double>(last - start).count());
  }

  const double rawP50 = Percentile(raw.roundTrips, 0.5);
  const double stubP50 = Percentile(latencies, 0.5);
  std::printf("async_road_bench (%d calls one at a time, %d distinct topics in flight; %zu async states, %zu workers)\n",
              o.calls, o.topics, engine->AsyncStateCount(), engine->WorkerCount());
  std::printf("%-44s %10s %10s\n", "latency (microseconds)", "p50", "p99");
  std::printf("%-44s %10.1f %10.1f\n", "raw DEALER->ROUTER round trip", rawP50, Percentile(raw.roundTrips, 0.99));
  std::printf("%-44s %10.1f %10.1f\n", "raw \"D\" to the RTD server core", Percentile(rawServer.roundTrips, 0.5),
              Percentile(rawServer.roundTrips, 0.99));
  std::printf("%-44s %10.1f %10.1f\n", "stub call -> \"D\" answered OK", stubP50, Percentile(latencies, 0.99));
  std::printf("stub p50 / raw p50: %.2f (goal <= 2)\n", rawP50 > 0 ? stubP50 / rawP50 : 0.0);
  std::printf("%-44s %10s\n", "throughput, per second", "");
  std::printf("%-44s %10.0f\n", "raw round trips, 64 in flight", raw.rate);
  std::printf("%-44s %10.0f\n", "raw \"D\" to the server core, 64 in flight", rawServer.rate);
  std::printf("completions with %d distinct topics in flight %10.0f (best of %d)\n", o.topics, bestRate, o.rounds);

  // Read before the shutdown, so that a "D" failing while things close does not count against the
  // run.
  const long failures = answers.Failures();
  const bool ok = static_cast<int>(latencies.size()) == o.calls && bestRate > 0 && failures == 0;
  client.Shutdown();
  client.SetDirtyObserver({});
  // The global pointer is cleared before the engine is destroyed, so that it does not point at a
  // dead engine; the server goes last.
  ombrel::SetGlobalLuauEngine(nullptr);
  DestroyEngineAndWait(engine);
  server.Terminate();
  if (!ok) {
    std::fprintf(stderr, "FAILED: %zu of %d latency samples, %ld \"D\" failures\n", latencies.size(), o.calls,
                 failures);
    return 1;
  }
  return 0;
}
