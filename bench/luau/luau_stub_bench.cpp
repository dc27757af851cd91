// Reports, in one run: ns per call of STUB_LUAU_001 bound to
// `function(x) return x * 2 end`; a bare lua_pcall of the same function (the
// floor); the same work through a plain C++ function with the stub's argument
// and result conversions; and stub throughput on 1 and on N threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_script.h"
#include "addin/luau/luau_stub_registry.h"
#include "addin/luau/sync_stubs.h"
#include "addin/shell/xl_value.h"
#include "lua.h"
#include "bench/luau/bench_support.h"
#include "lualib.h"
#include "spdlog/spdlog.h"

namespace {

using Clock = std::chrono::steady_clock;
using ombrel::XLValue;

constexpr const char* kFunction = "function(x) return x * 2 end";

XLOPER12 Missing() {
  XLOPER12 x{};
  x.xltype = xltypeMissing;
  return x;
}

XLOPER12 Number(double v) {
  XLOPER12 x{};
  x.xltype = xltypeNum;
  x.val.num = v;
  return x;
}

std::atomic<double> g_sink{0};

// Runs `body(i)` for `iterations` and returns ns per iteration.
template <typename Body>
double NsPerCall(long iterations, Body body) {
  double sum = 0;
  for (long i = 0; i < iterations / 10; ++i) sum += body(i);  // warm-up
  const auto start = Clock::now();
  for (long i = 0; i < iterations; ++i) sum += body(i);
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  g_sink.store(sum);
  return elapsed / static_cast<double>(iterations);
}

double StubCall(long i) {
  static thread_local XLOPER12 m = Missing();
  XLOPER12 x = Number(static_cast<double>(i & 1023));
  const XLOPER12* result = STUB_LUAU_001(&x, &m, &m, &m, &m, &m, &m, &m);
  return XLValue::View(result).AsNumber();
}

// The same function through a bare lua_pcall: the floor of any Luau call.
struct BareState {
  lua_State* L;
  int ref;
  BareState() : L(luaL_newstate()) {
    luaL_openlibs(L);
    const std::string bytecode = CompileLuau(std::string("return ") + kFunction);
    luau_load(L, "bare", bytecode.data(), bytecode.size(), 0);
    lua_pcall(L, 0, 1, 0);
    ref = lua_ref(L, -1);
    lua_pop(L, 1);
  }
  ~BareState() { lua_close(L); }
  double Call(long i) {
    lua_getref(L, ref);
    lua_pushnumber(L, static_cast<double>(i & 1023));
    lua_pcall(L, 1, 1, 0);
    const double v = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return v;
  }
};

// The stub's conversions around plain C++ work: borrowed argument views with
// left-out arguments skipped, the argument read as a Luau number would be, the
// result made as a Luau number result is (an integer when whole), returned from
// a per-thread slot.
XLValue DoubleInCpp(const std::vector<XLValue>& args) {
  const double x = args.empty() ? 0.0 : args[0].AsNumber();
  const double d = x * 2;
  if (std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0) return XLValue(static_cast<int>(d));
  return XLValue(d);
}

const XLOPER12* CppStub(const XLOPER12* a1, const XLOPER12* a2, const XLOPER12* a3, const XLOPER12* a4,
                        const XLOPER12* a5, const XLOPER12* a6, const XLOPER12* a7, const XLOPER12* a8) {
  thread_local XLValue slot;
  thread_local std::vector<XLValue> values;
  values.clear();
  for (const XLOPER12* arg : {a1, a2, a3, a4, a5, a6, a7, a8}) {
    if (arg == nullptr || arg->xltype == xltypeMissing) continue;
    values.push_back(XLValue::View(arg));
  }
  slot = DoubleInCpp(values);
  values.clear();
  return slot.Oper();
}

double CppCall(long i) {
  static thread_local XLOPER12 m = Missing();
  XLOPER12 x = Number(static_cast<double>(i & 1023));
  return XLValue::View(CppStub(&x, &m, &m, &m, &m, &m, &m, &m)).AsNumber();
}

// Stub calls per second over `seconds` on `threads` threads together.
double Throughput(unsigned threads, double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<long> counts(threads, 0);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      long n = 0;
      double sum = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 64; ++k) sum += StubCall(n + k);
        n += 64;
      }
      counts[t] = n;
      g_sink.store(sum);
    });
  }
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& thread : pool) thread.join();
  long total = 0;
  for (long c : counts) total += c;
  return static_cast<double>(total) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 2'000'000;
  spdlog::set_level(spdlog::level::warn);
  ombrel::GetLuaExecutionLogger()->set_level(spdlog::level::warn);

  auto engine = std::make_unique<ombrel::LuauEngine>();
  const std::string bytecode =
      CompileLuau(std::string("ombrel.ExcelFunction({name = 'bench.Double'}, ") + kFunction + ")");
  const std::vector<ombrel::LuauScript> scripts = {{"bench", bytecode.data(), bytecode.size(), "{}"}};
  if (!engine->LoadScripts(scripts)) {
    std::fprintf(stderr, "loading the bench script failed\n");
    return 1;
  }
  ombrel::SetGlobalLuauEngine(engine.get());
  ombrel::LuauStubRegistry::Instance().Register("STUB_LUAU_001", OMBREL_W("bench.Double"));
  if (StubCall(21) != 42) {
    std::fprintf(stderr, "STUB_LUAU_001 did not double its argument\n");
    return 1;
  }

  if (argc > 2 && std::string(argv[2]) == "profile") {
    // Stub calls only, for a profiler.
    std::printf("%.1f ns/call\n", NsPerCall(iterations, StubCall));
    ombrel::SetGlobalLuauEngine(nullptr);
    DestroyEngineAndWait(engine);
    return 0;
  }

  // Best of three rounds, each figure measured in every round.
  BareState bare;
  double stubNs = 1e300, rawNs = 1e300, cppNs = 1e300;
  for (int round = 0; round < 3; ++round) {
    rawNs = std::min(rawNs, NsPerCall(iterations, [&](long i) { return bare.Call(i); }));
    cppNs = std::min(cppNs, NsPerCall(iterations, CppCall));
    stubNs = std::min(stubNs, NsPerCall(iterations, StubCall));
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned n = std::min(cores, 4u);
  double one = 0, many = 0;
  for (int round = 0; round < 3; ++round) {
    one = std::max(one, Throughput(1, 1.0));
    many = std::max(many, Throughput(n, 1.0));
  }
  const double scaling = many / (n * one);

  std::printf("luau_stub_bench (best of 3 rounds; %ld calls per ns figure, 1 s per throughput figure; %u hardware threads, %zu sync states)\n",
              iterations, cores, engine->SyncStateCount());
  std::printf("  %-44s %10.1f ns/call\n", "STUB_LUAU_001 -> function(x) return x * 2 end", stubNs);
  std::printf("  %-44s %10.1f ns/call\n", "raw lua_pcall, bare state (floor)", rawNs);
  std::printf("  %-44s %10.1f ns/call\n", "plain C++ function, same conversions", cppNs);
  std::printf("  %-44s %10.2f x   (goal <= 7)      %s\n", "stub / raw lua_pcall", stubNs / rawNs,
              stubNs / rawNs <= 7 ? "met" : "NOT met");
  std::printf("  %-44s %10.0f calls/s\n", "throughput, 1 thread", one);
  std::printf("  %-44s %10.0f calls/s\n", ("throughput, " + std::to_string(n) + " threads").c_str(), many);
  std::printf("  %-44s %10.2f     (goal >= 0.85)   %s\n", "N-thread / (N x 1-thread)", scaling,
              scaling >= 0.85 ? "met" : "NOT met");

  ombrel::SetGlobalLuauEngine(nullptr);
  DestroyEngineAndWait(engine);
  return 0;
}
