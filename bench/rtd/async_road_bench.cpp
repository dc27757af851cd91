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
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_args.h"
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
#include "spdlog/sinks/null_sink.h"
#include "spdlog/spdlog.h"
#include "zmq.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ombrel::WString;
using ombrel::XLValue;

constexpr char kStub[] = "STUB_LUAUX_001";
constexpr char kScript[] = R"(
ombrel.ExcelFunction({ name = "Bench.Echo", execution_type = "async" }, function(x) return x end)
)";

struct Options {
  int calls = 2000;
  int topics = 1000;
  int rounds = 3;
};

// The vector is taken by value, so sorting leaves the caller's samples in their order. The index
// is cut down, not rounded: with 2000 samples the median reads 0.5 * 1999 = 999.5, hence element
// 999, and 0.99 reads element 1979. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Excel for the stub: xlfRtd answers a placeholder that needs no freeing.
int OMBREL_STDCALL BenchExcel(int xlfn, int, LPXLOPER12*, LPXLOPER12 result) {
  // The result is filled before the function number is looked at, so each call that passes a
  // result gets #N/A, even one refused below.
  if (result != nullptr) {
    result->xltype = xltypeErr;
    result->val.err = xlerrNA;
  }
  return xlfn == xlfRtd || xlfn == xlFree ? xlretSuccess : xlretInvXlfn;
}

struct NullNotifier final : ombrel::rtd::UpdateNotifier {
  void Notify() override {}
};

// The floor: a ROUTER that answers every message at once with [OK][].
class RawEcho {
 public:
  // The context is declared before the socket that is made from it. The constructor binds and
  // reads the endpoint first; once the thread starts, the socket is that thread's alone, because a
  // ZeroMQ socket must not be used by two threads at once.
  RawEcho() : m_context(1), m_router(m_context, zmq::socket_type::router) {
    m_router.set(zmq::sockopt::linger, 0);
    m_router.bind("tcp://127.0.0.1:*");
    m_endpoint = m_router.get(zmq::sockopt::last_endpoint);
    m_thread = std::thread([this] {
      try {
        for (;;) {
          zmq::message_t identity, frame;
          (void)m_router.recv(identity);
          bool more = identity.more();
          // The remaining frames are drained to the last, otherwise the next pass would take a
          // leftover frame for an identity.
          while (more) {
            (void)m_router.recv(frame);
            more = frame.more();
          }
          // The identity goes first because a ROUTER uses the leading frame to choose the peer and
          // strips it before sending.
          m_router.send(identity, zmq::send_flags::sndmore);
          m_router.send(zmq::buffer("OK", 2), zmq::send_flags::sndmore);
          m_router.send(zmq::const_buffer(nullptr, 0), zmq::send_flags::none);
        }
      } catch (const zmq::error_t&) {
      }
      m_router.close();
    });
  }
  ~RawEcho() {
    // Shutting the context down makes the blocked receive throw, which ends the loop and lets the
    // thread close its own socket. Only after the join may the members go, since the context's
    // destructor waits for open sockets.
    m_context.shutdown();
    m_thread.join();
  }
  const std::string& Endpoint() const { return m_endpoint; }

 private:
  zmq::context_t m_context;
  zmq::socket_t m_router;
  std::string m_endpoint;
  std::thread m_thread;
};

// One-at-a-time round trips of a "D" on a raw DEALER (microseconds), and
// the rate with `window` in flight.
struct RawFigures {
  std::vector<double> roundTrips;
  double rate = 0;
};
// Two phases share one socket: `calls` single round trips for the latency, then `inFlight`
// messages in total for the rate, of which at most 64 are outstanding. With 1000 messages, 64 go
// out at once and each answer releases one more until 1000 are sent.
RawFigures MeasureRaw(const std::string& endpoint, int calls, int inFlight, const std::string& topic) {
  zmq::context_t context(1);
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  // A receive gives up after 10 s and returns nothing, which ends either phase instead of hanging
  // the bench.
  dealer.set(zmq::sockopt::rcvtimeo, 10000);
  dealer.connect(endpoint);
  const auto send = [&] {
    dealer.send(zmq::buffer("D", 1), zmq::send_flags::sndmore);
    dealer.send(zmq::buffer(topic), zmq::send_flags::sndmore);
    dealer.send(zmq::const_buffer(nullptr, 0), zmq::send_flags::none);
  };
  const auto receive = [&] {
    zmq::message_t status, message;
    if (!dealer.recv(status)) return false;
    if (status.more()) (void)dealer.recv(message);
    return true;
  };
  RawFigures f;
  // With 2000 calls this makes 210 untimed round trips, so connecting is not part of the samples.
  for (int i = 0; i < calls / 10 + 10; ++i) {  // warm-up
    send();
    receive();
  }
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    send();
    if (!receive()) break;
    f.roundTrips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const int window = std::min(inFlight, 64);
  const auto start = Clock::now();
  int sent = 0, received = 0;
  while (sent < window && sent < inFlight) {
    send();
    ++sent;
  }
  while (received < inFlight && receive()) {
    ++received;
    if (sent < inFlight) {
      send();
      ++sent;
    }
  }
  f.rate = received / std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// Records when each topic's "D" was answered.
class Answers {
 public:
  void Arm(const std::string& topic) {
    std::lock_guard lock(m_mutex);
    // An earlier answer is forgotten, so that Wait cannot return an old time. It has to happen
    // before the call, or a quick answer would be erased.
    m_answered.erase(topic);
  }
  void Answered(const std::string& topic, bool ok) {
    // The time is taken before the lock, so waiting for the mutex does not count as latency.
    const auto now = Clock::now();
    std::lock_guard lock(m_mutex);
    // emplace keeps the first time if a topic is answered twice. A failed answer is only counted;
    // Wait for that topic then runs on until its limit.
    if (ok) m_answered.emplace(topic, now);
    if (!ok) ++m_failures;
    m_changed.notify_all();
  }
  // When the topic was answered; nothing after 30 s.
  std::optional<Clock::time_point> Wait(const std::string& topic) {
    std::unique_lock lock(m_mutex);
    // The predicate also covers an answer that came before the wait began, and it ignores wake-ups
    // meant for other topics.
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

XLOPER12 Number(double v) {
  XLOPER12 x{};
  x.xltype = xltypeNum;
  x.val.num = v;
  return x;
}

// The topic the stub makes for Bench.Echo(value).
WString TopicOf(const XLOPER12& arg) {
  XLOPER12 missing{};
  missing.xltype = xltypeMissing;
  ombrel::TopicKey key(OMBREL_W("Bench.Echo"));
  ombrel::AppendArgKey(key, &arg);
  // Seven missing arguments follow the value, the same eight that main passes to the stub. With
  // another count the key would differ and the answers would never match the topics waited for.
  for (int i = 1; i < 8; ++i) ombrel::AppendArgKey(key, &missing);
  return ombrel::BuildTopic(key);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.calls = Arg(argc, argv, "--calls", o.calls);
  o.topics = Arg(argc, argv, "--topics", o.topics);
  o.rounds = Arg(argc, argv, "--rounds", o.rounds);

  auto quiet = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  spdlog::set_default_logger(quiet);
  spdlog::set_level(spdlog::level::off);

  ombrel::rtd::RtdServerCore server;
  if (!server.StartTransport(std::make_shared<NullNotifier>(), ombrel::kRtdCommandEndpoint, "tcp://127.0.0.1:*")) {
    std::fprintf(stderr, "the RTD server could not bind %s\n", ombrel::kRtdCommandEndpoint);
    return 1;
  }

  // The script entry below holds only a pointer into this string and its size, so the string has
  // to stay alive and unchanged while the entry is used.
  const std::string bytecode = CompileLuau(kScript);
  const std::vector<ombrel::LuauScript> scripts{{"bench", bytecode.data(), bytecode.size(), "{}"}};
  auto engine = std::make_unique<ombrel::LuauEngine>();
  if (!engine->LoadScripts(scripts)) {
    std::fprintf(stderr, "the bench script did not load\n");
    return 1;
  }
  // The engine, the stub's name, the Excel entry point, the flag and the observer are all in place
  // before the first stub call.
  ombrel::SetGlobalLuauEngine(engine.get());
  ombrel::LuauStubRegistry::Instance().Register(kStub, OMBREL_W("Bench.Echo"));
  ombrel::excel::SetEntryPoint(&BenchExcel);
  ombrel::g_async_initialized.store(true);
  Answers answers;
  ombrel::ZmqRtdClient& client = ombrel::ZmqRtdClient::Instance();
  client.SetDirtyObserver([&answers](const std::string& topic, bool ok) { answers.Answered(topic, ok); });

  // Every topic is connected first, as Excel does before "D" can succeed.
  const int total = o.calls + o.rounds * o.topics;
  // By default there are 2000 + 3 * 1000 = 5000 topics: 0 to 1999 for the latency and 1000 more
  // for each round. No index is used twice, so each stub call brings a new argument.
  std::vector<std::string> topics;
  for (int i = 0; i < total; ++i) {
    const WString topic = TopicOf(Number(i));
    server.Connect(i + 1, {topic});
    topics.push_back(ombrel::WideToUtf8(topic));
  }

  RawEcho echo;
  // Both raw runs send the same connected topic, so their difference shows what the server core
  // adds to a bare echo.
  const RawFigures raw = MeasureRaw(echo.Endpoint(), o.calls, o.topics, topics.back());
  const RawFigures rawServer = MeasureRaw(ombrel::kRtdCommandEndpoint, o.calls, o.topics, topics.back());

  XLOPER12 missing{};
  missing.xltype = xltypeMissing;
  XLValue slot;
  const auto call = [&](int i) {
    // The argument is the index itself, as it was when the topics were built, so call(i) is
    // answered under topics[i].
    const XLOPER12 arg = Number(i);
    ombrel::RunAsyncStub(kStub, slot, {&arg, &missing, &missing, &missing, &missing, &missing, &missing, &missing});
  };

  // Latency, one call at a time.
  std::vector<double> latencies;
  for (int i = 0; i < o.calls; ++i) {
    answers.Arm(topics[i]);
    const auto start = Clock::now();
    call(i);
    const auto done = answers.Wait(topics[i]);
    if (!done) break;
    // The end is the time noted by the observer, not the moment this thread woke up, so the
    // wake-up is left out of the figure.
    latencies.push_back(std::chrono::duration<double, std::micro>(*done - start).count());
  }

  // Throughput: all topics of a round in flight at once.
  double bestRate = 0;
  for (int r = 0; r < o.rounds; ++r) {
    // Round 1 with the defaults starts at 2000 + 1 * 1000 = 3000, just behind the topics of round
    // 0.
    const int first = o.calls + r * o.topics;
    // All topics are armed before the clock starts, which keeps this work out of the rate.
    for (int i = 0; i < o.topics; ++i) answers.Arm(topics[first + i]);
    const auto start = Clock::now();
    for (int i = 0; i < o.topics; ++i) call(first + i);
    Clock::time_point last = start;
    bool complete = true;
    for (int i = 0; i < o.topics && complete; ++i) {
      const auto done = answers.Wait(topics[first + i]);
      complete = done.has_value();
      // Waiting goes in topic order while answers may come in any order; the latest recorded time
      // ends the round, so the order of waiting does not distort it.
      if (complete) last = std::max(last, *done);
    }
    // A round with a topic that was not answered in time gives no rate. If that happens in all
    // rounds, the rate stays 0 and the run fails below.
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

  const long failures = answers.Failures();
  // Success needs a sample for every call, at least one complete round and no failed "D". The
  // ratio to the raw round trip is only printed; missing the goal does not change the exit code.
  const bool ok = static_cast<int>(latencies.size()) == o.calls && bestRate > 0 && failures == 0;
  // The client is shut down while the answers and the engine still exist, since its observer
  // refers to the former. The global engine pointer is cleared before the engine it points to is
  // destroyed.
  client.Shutdown();
  client.SetDirtyObserver({});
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
