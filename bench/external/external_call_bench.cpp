// External calls from the stub to the value in the add-in's cache, through
// the real broker, a native test worker, the RTD server's core and the
// cache's broadcast listener, beside a raw DEALER->ROUTER round trip of the
// same request, in one run:
// - latency, one call at a time (goal: p50 at most 4 x the raw round trip);
// - throughput with `inflight` distinct calls in flight (goal: at least 25%
//   of the raw pipelined rate with as many in flight): kept in flight as the
//   raw side keeps its window, a new call for each value that arrives; and,
//   for comparison, in bursts of `inflight` each waited out, as a
//   recalculation sends them.
// The server and the broker run in this process on their fixed ports (run it
// alone, or in a network namespace of its own); topics are connected first,
// as Excel would have done.
//
//   external_call_bench [--calls N] [--inflight N] [--rounds R] [--workers W]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "addin/external/external_request.h"
#include "addin/external/external_stub.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/shell/addin_state.h"
#include "addin/shell/excel_api.h"
#include "bench/bench_args.h"
#include "bench/bench_stats.h"
#include "bench/external/external_workers.h"
#include "bench/in_process_rtd.h"
#include "bench/quiet_logs.h"
#include "bench/raw_round_trip.h"
#include "bench/stub_topic.h"
#include "common/text_conversion.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ombrel;
using namespace ombrel::bench;

constexpr char kStub[] = "STUB_EXT_001";
constexpr WChar kFunction[] = OMBREL_W("ext.Echo");

struct Options {
  int calls = 2000;
  int inflight = 1000;
  int rounds = 3;
  int workers = 1;
};

// Waits until the cache holds the topic's final value; false after 30 s.
bool WaitComplete(const WString& topic) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  RTDCache& cache = RTDCache::Instance();
  for (;;) {
    if (cache.State(topic) == RTDCache::EntryState::Complete) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

// Waits until `count` broadcasts have arrived since the listener started; false after 30 s.
bool WaitBroadcasts(std::uint64_t count) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (RTDCache::Instance().BroadcastsReceived() < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.calls = Arg(argc, argv, "--calls", o.calls);
  o.inflight = Arg(argc, argv, "--inflight", o.inflight);
  o.rounds = Arg(argc, argv, "--rounds", o.rounds);
  o.workers = Arg(argc, argv, "--workers", o.workers);
  QuietLogs();

  InProcessRtd rtd(std::make_shared<NullNotifier>());
  if (!rtd.Ready()) {
    std::fprintf(stderr, "the RTD server could not start on %s\n", kRtdCommandEndpoint);
    return 1;
  }
  excel::SetEntryPoint(&PlaceholderExcel);
  g_async_initialized.store(true);

  // Every call gets a topic of its own, connected first, as Excel does before
  // the server can take a result for it.
  const int warmUp = 20;
  const int total = warmUp + o.calls + 2 * o.rounds * o.inflight;
  std::vector<WString> topics;
  topics.reserve(total);
  for (int i = 0; i < total; ++i) {
    const XLOPER12 arg = Number(i);
    topics.push_back(ExternalTopicOf(kFunction, {&arg}));
    rtd.Server().Connect(i + 1, {topics.back()});
  }

  RawFigures raw;
  {
    const XLOPER12 arg = Number(-1);
    const XLOPER12* args[] = {&arg};
    const std::optional<std::vector<std::string>> request =
        BuildExternalRequest(kFunction, ExternalTopicOf(kFunction, {&arg}), args);
    RawEcho echo;
    raw = MeasureRaw(echo.Endpoint(), *request, o.calls, o.rounds * o.inflight, o.inflight);
  }

  ExternalWorkers workers(o.workers, kStub, kFunction);
  if (!workers.Ready()) {
    std::fprintf(stderr, "the broker could not start on %s and %s\n", kBrokerFrontendEndpoint, kBrokerBackendEndpoint);
    return 1;
  }
  XLOPER12 missing{};
  missing.xltype = xltypeMissing;
  XLValue slot;
  const auto call = [&](int i) {
    const XLOPER12 arg = Number(i);
    RunExternalStub(kStub, slot, {&arg, &missing, &missing, &missing, &missing, &missing, &missing, &missing});
  };

  bool ok = true;
  for (int i = 0; i < warmUp && ok; ++i) {
    call(i);
    ok = WaitComplete(topics[i]);
  }

  // Latency, one call at a time: the broadcast's arrival, then its entry.
  std::vector<double> latencies;
  for (int i = warmUp; i < warmUp + o.calls && ok; ++i) {
    const std::uint64_t seen = RTDCache::Instance().BroadcastsReceived();
    const auto start = Clock::now();
    call(i);
    ok = WaitBroadcasts(seen + 1) && WaitComplete(topics[i]);
    if (ok) latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }

  // Throughput, kept in flight: a new call whenever a value arrives, for as
  // many calls as the raw side made.
  double keptRate = 0;
  if (ok) {
    const int first = warmUp + o.calls;
    const int count = o.rounds * o.inflight;
    const std::uint64_t seen = RTDCache::Instance().BroadcastsReceived();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const auto start = Clock::now();
    int sent = 0;
    while (sent < count && ok) {
      const auto arrived = static_cast<int>(RTDCache::Instance().BroadcastsReceived() - seen);
      if (sent - arrived < o.inflight) {
        call(first + sent++);
      } else {
        ok = Clock::now() < deadline;
        std::this_thread::yield();
      }
    }
    ok = ok && WaitBroadcasts(seen + static_cast<std::uint64_t>(count));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (int i = 0; i < count && ok; ++i) ok = WaitComplete(topics[first + i]);
    if (ok) keptRate = count / elapsed;
  }

  // Throughput in bursts: a round's calls all sent at once, then waited for.
  double bestRate = 0;
  for (int r = 0; r < o.rounds && ok; ++r) {
    const int first = warmUp + o.calls + (o.rounds + r) * o.inflight;
    const std::uint64_t seen = RTDCache::Instance().BroadcastsReceived();
    const auto start = Clock::now();
    for (int i = 0; i < o.inflight; ++i) call(first + i);
    ok = WaitBroadcasts(seen + static_cast<std::uint64_t>(o.inflight));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (int i = 0; i < o.inflight && ok; ++i) ok = WaitComplete(topics[first + i]);
    if (ok) bestRate = std::max(bestRate, o.inflight / elapsed);
  }

  const double rawP50 = Percentile(raw.roundTrips, 0.5);
  const double stubP50 = Percentile(latencies, 0.5);
  std::printf("external_call_bench (%d calls one at a time, %d distinct calls in flight; %d test worker%s)\n", o.calls,
              o.inflight, o.workers, o.workers == 1 ? "" : "s");
  std::printf("%-46s %10s %10s\n", "latency (microseconds)", "p50", "p99");
  std::printf("%-46s %10.1f %10.1f\n", "raw DEALER->ROUTER round trip", rawP50, Percentile(raw.roundTrips, 0.99));
  std::printf("%-46s %10.1f %10.1f\n", "stub call -> value in the cache", stubP50, Percentile(latencies, 0.99));
  std::printf("stub p50 / raw p50: %.2f (goal <= 4)\n", rawP50 > 0 ? stubP50 / rawP50 : 0.0);
  std::printf("%-46s %10s\n", "throughput, per second", "");
  std::printf("%-46s %10.0f\n", ("raw round trips, " + std::to_string(o.inflight) + " in flight").c_str(), raw.rate);
  std::printf("%-46s %10.0f\n", ("stub calls -> cache, " + std::to_string(o.inflight) + " in flight").c_str(), keptRate);
  std::printf("stub rate / raw rate: %.0f%% (goal >= 25%%)\n", raw.rate > 0 ? 100 * keptRate / raw.rate : 0.0);
  std::printf("%-46s %10.0f (best of %d; %.0f%% of raw)\n",
              ("stub calls -> cache, bursts of " + std::to_string(o.inflight)).c_str(), bestRate, o.rounds,
              raw.rate > 0 ? 100 * bestRate / raw.rate : 0.0);
  if (!ok) {
    std::fprintf(stderr, "FAILED: a call's value did not reach the cache within 30 s (%zu latency samples of %d)\n",
                 latencies.size(), o.calls);
    return 1;
  }
  return 0;
}
