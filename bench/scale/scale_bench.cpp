// N distinct calls through the real engine, cache, command client, RTD
// server core and broadcast listener, with a small Excel loop that connects,
// refreshes and recalculates, for three roads: an asynchronous function that
// does not yield, one that does async.sleep(0.05), and an external function
// computed by two test workers through the broker. For each road and N it
// prints the wall time, completions per second, the cost per call against
// the smallest N (goal: within 1.5 x at the largest), calculations per cell
// counting the first (goal: at most 3), the peak resident memory during the
// run and the resident memory once everything of the run is closed.
// The server and the broker run in this process on their fixed ports (run it
// alone, or in a network namespace of its own).
//
//   scale_bench [--sizes 1000,10000,100000] [--roads echo,sleep,external] [--limit SECONDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addin/external/external_stub.h"
#include "addin/luau/async_stub.h"
#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_script.h"
#include "addin/luau/luau_stub_registry.h"
#include "addin/shell/addin_state.h"
#include "bench/bench_args.h"
#include "bench/external/external_workers.h"
#include "bench/in_process_rtd.h"
#include "bench/luau/bench_support.h"
#include "bench/quiet_logs.h"
#include "bench/scale/excel_loop.h"
#include "bench/stub_topic.h"
#include "common/platform_memory.h"

namespace {

using namespace ombrel;
using namespace ombrel::bench;

constexpr char kScript[] = R"(
ombrel.ExcelFunction({ name = "Scale.Echo", execution_type = "async" }, function(x) return x end)
ombrel.ExcelFunction({ name = "Scale.Nap", execution_type = "async" }, function(x) async.sleep(0.05) return x end)
)";

struct Road {
  const char* name;
  const char* what;
  const char* stub;
  const WChar* function;
  bool external;
};
const Road kRoads[] = {
    {"echo", "async, no yield", "STUB_LUAUX_001", OMBREL_W("Scale.Echo"), false},
    {"sleep", "async.sleep(0.05)", "STUB_LUAUX_002", OMBREL_W("Scale.Nap"), false},
    {"external", "external, 2 workers", "STUB_EXT_001", OMBREL_W("ext.Echo"), true},
};
constexpr int kExternalWorkers = 2;

struct Figures {
  int size = 0;
  int done = 0;
  int wrong = 0;
  double wall = 0;
  double calculationsPerCell = 0;
  double peakMb = 0;
  double afterCloseMb = 0;
};

double Megabytes(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// One road with `size` cells whose numbers start at `firstNumber` (so that no
// run meets another's topics).
Figures RunOnce(const Road& road, int size, double firstNumber, std::chrono::milliseconds limit) {
  Figures f;
  f.size = size;
  std::size_t peak = platform::ResidentBytes();
  {
    XLOPER12 missing{};
    missing.xltype = xltypeMissing;
    XLValue slot;
    auto loop = std::make_shared<ExcelLoop>(size, firstNumber, [&](double number) {
      const XLOPER12 arg = Number(number);
      const StubArguments args{&arg, &missing, &missing, &missing, &missing, &missing, &missing, &missing};
      return road.external ? RunExternalStub(road.stub, slot, args) : RunAsyncStub(road.stub, slot, args);
    });
    InProcessRtd rtd(loop);
    if (!rtd.Ready()) {
      std::fprintf(stderr, "the RTD server could not start on %s\n", kRtdCommandEndpoint);
      return f;
    }
    loop->SetServer(&rtd.Server());
    g_async_initialized.store(true);

    std::unique_ptr<LuauEngine> engine;
    std::unique_ptr<ExternalWorkers> workers;
    if (road.external) {
      workers = std::make_unique<ExternalWorkers>(kExternalWorkers, road.stub, road.function);
      if (!workers->Ready()) {
        std::fprintf(stderr, "the broker could not start on its fixed ports\n");
        return f;
      }
    } else {
      const std::string bytecode = CompileLuau(kScript);
      const std::vector<LuauScript> scripts{{"scale", bytecode.data(), bytecode.size(), "{}"}};
      engine = std::make_unique<LuauEngine>();
      if (!engine->LoadScripts(scripts)) {
        std::fprintf(stderr, "the bench script did not load\n");
        return f;
      }
      SetGlobalLuauEngine(engine.get());
      LuauStubRegistry::Instance().Register(road.stub, road.function);
    }

    loop->Run(limit, [&peak] { peak = std::max(peak, platform::ResidentBytes()); });
    f.done = loop->Done();
    f.wrong = loop->Wrong();
    f.wall = loop->Wall().count();
    f.calculationsPerCell = static_cast<double>(loop->Calculations()) / size;
    peak = std::max(peak, platform::ResidentBytes());

    if (engine) {
      SetGlobalLuauEngine(nullptr);
      DestroyEngineAndWait(engine);
    }
    workers.reset();
    g_async_initialized.store(false);
  }
  f.peakMb = Megabytes(peak);
  f.afterCloseMb = Megabytes(platform::ResidentBytes());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (const std::string& s : ArgList(argc, argv, "--sizes", {"1000", "10000", "100000"})) sizes.push_back(std::atoi(s.c_str()));
  const std::vector<std::string> roads = ArgList(argc, argv, "--roads", {"echo", "sleep", "external"});
  const auto limit = std::chrono::seconds(Arg(argc, argv, "--limit", 900));
  QuietLogs();
  if (sizes.empty() || std::any_of(sizes.begin(), sizes.end(), [](int n) { return n <= 0; })) {
    std::fprintf(stderr, "--sizes takes positive numbers\n");
    return 2;
  }

  std::printf("scale_bench (distinct calls per run; one Excel loop on one thread; the run ends after %lld s)\n",
              static_cast<long long>(limit.count()));
  std::printf("resident memory at start: %.1f MB\n", Megabytes(platform::ResidentBytes()));
  bool complete = true;
  double firstNumber = 0;
  for (const std::string& name : roads) {
    const Road* road = nullptr;
    for (const Road& r : kRoads) {
      if (name == r.name) road = &r;
    }
    if (road == nullptr) {
      std::fprintf(stderr, "unknown road %s (echo, sleep, external)\n", name.c_str());
      return 2;
    }
    std::printf("\n%s (%s)\n", road->name, road->what);
    std::printf("%9s %9s %10s %12s %8s %8s %10s %10s %11s\n", "N", "done", "wall s", "completed/s", "us/call",
                "vs first", "calcs/cell", "peak MB", "closed MB");
    std::vector<Figures> runs;
    for (int size : sizes) {
      const Figures f = RunOnce(*road, size, firstNumber, limit);
      firstNumber += 1e7;
      const double perCall = f.done > 0 ? 1e6 * f.wall / f.done : 0;
      const double firstPerCall = runs.empty() ? perCall : 1e6 * runs.front().wall / std::max(runs.front().done, 1);
      std::printf("%9d %9d %10.2f %12.0f %8.1f %8.2f %10.2f %10.1f %11.1f\n", f.size, f.done, f.wall,
                  f.wall > 0 ? f.done / f.wall : 0.0, perCall, firstPerCall > 0 ? perCall / firstPerCall : 0.0,
                  f.calculationsPerCell, f.peakMb, f.afterCloseMb);
      if (f.done != f.size || f.wrong != 0) {
        std::printf("  INCOMPLETE: %d of %d cells got their value, %d of them a wrong one\n", f.done, f.size, f.wrong);
        complete = false;
      }
      std::fflush(stdout);  // a long run shows each row as it ends
      runs.push_back(f);
    }
    const Figures& first = runs.front();
    const Figures& last = runs.back();
    const double ratio = first.done > 0 && last.done > 0 && first.wall > 0
                             ? (last.wall / last.done) / (first.wall / first.done)
                             : 0.0;
    double worst = 0;
    for (const Figures& f : runs) worst = std::max(worst, f.calculationsPerCell);
    std::printf("cost per call at N=%d / N=%d: %.2f (goal <= 1.5); most calculations per cell: %.2f (goal <= 3)\n",
                last.size, first.size, ratio, worst);
  }
  return complete ? 0 : 1;
}
