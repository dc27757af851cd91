// The synchronous stubs and their registry, called as Excel calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "addin/luau/luau_stub_registry.h"
#include "addin/luau/sync_stubs.h"
#include "common/text_conversion.h"
#include "luau_test_support.h"
#include "tests/test_support/excel_records.h"
#include "tests/test_support/excel_values.h"

namespace ombrel {
namespace {

using test::LoadedEngine;
using test::LogCapture;
using test::ScriptSource;

// Calls the synchronous stubs directly with XLOPER12 pointers and checks what they return. A call
// finds its function name in the stub registry, runs that function in the published engine, and
// returns a pointer to a record that the stub keeps for the calling thread. The fixture publishes
// an engine and binds the stubs; the tests then vary arguments, bindings, engines and threads. The
// registry is one shared instance whose bindings stay after a test, so the registry tests at the
// end use stub numbers of their own.
XLOPER12 Num(double v) {
  XLOPER12 x{};
  x.xltype = xltypeNum;
  x.val.num = v;
  return x;
}

using ombrel::testing::OfType;

// Small functions chosen so that the result shows what arrived. Args gives the argument count and
// then the values, so 1 and 3 read "2:1,3"; the extra parentheses around select keep just one
// value per step. Rows builds a table of the requested size, in which zero cells give empty rows.
const char* kScript = R"(
ombrel.ExcelFunction({name = 'Double'}, function(x) return x * 2 end)
ombrel.ExcelFunction({name = 'Join'}, function(a, b) return a .. '-' .. b end)
ombrel.ExcelFunction({name = 'Args'}, function(...)
  local out = {}
  for i = 1, select('#', ...) do out[i] = tostring((select(i, ...))) end
  return select('#', ...) .. ':' .. table.concat(out, ',')
end)
ombrel.ExcelFunction({name = 'Fails'}, function() error('no') end)
ombrel.ExcelFunction({name = 'Rows'}, function(rows, cells)
  local t = {}
  for i = 1, rows do
    t[i] = {}
    for j = 1, cells do t[i][j] = j end
  end
  return t
end)
)";

// Publishes an engine with kScript and binds stubs for the test's duration.
class StubTest : public ::testing::Test {
 protected:
  // Stops the test if the scripts did not load. The bindings are made anew for each test, which
  // undoes changes to these numbers; 006 is left out for the rebinding test.
  void SetUp() override {
    ASSERT_TRUE(loaded.Loaded());
    SetGlobalLuauEngine(&loaded.Engine());
    auto& registry = LuauStubRegistry::Instance();
    registry.Register("STUB_LUAU_001", OMBREL_W("Double"));
    registry.Register("STUB_LUAU_002", OMBREL_W("Args"));
    registry.Register("STUB_LUAU_003", OMBREL_W("Fails"));
    registry.Register("STUB_LUAU_004", OMBREL_W("Join"));
    // No script declares this name, which gives the case of a bound stub without a function.
    registry.Register("STUB_LUAU_005", OMBREL_W("NotDeclared"));
    registry.Register("STUB_LUAU_007", OMBREL_W("Rows"));
  }
  // Runs before the members are destroyed, so the engine is no longer published when `loaded` goes
  // away.
  void TearDown() override { SetGlobalLuauEngine(nullptr); }

  // Reads the stub's record in place and copies the text out, so the string stays good after the
  // stub's next call.
  static std::string Text(const XLOPER12* result) { return XLValue::View(result).AsString(); }

  // Declared before `loaded` so that it is built first and destroyed last; messages from loading
  // and shutting down the engine are captured too.
  LogCapture capture;
  LoadedEngine loaded{std::vector<ScriptSource>{{"stubs", kScript}}, PoolSizes{4, 8, 2}};
};

// Missing and null arguments are dropped and later ones move up, so 1, missing, 3 arrives as two
// arguments. An empty cell (xltypeNil) is different: it keeps its place and arrives as nil.
TEST_F(StubTest, LeftOutArgumentsLeaveNoGap) {
  XLOPER12 one = Num(1), three = Num(3), missing = OfType(xltypeMissing), nil = OfType(xltypeNil);
  EXPECT_EQ(Text(STUB_LUAU_002(&one, &missing, &three, &missing, &missing, &missing, &missing, &missing)), "2:1,3");
  EXPECT_EQ(Text(STUB_LUAU_002(&missing, &missing, &missing, &missing, &missing, &missing, &missing, &missing)), "0:");
  EXPECT_EQ(Text(STUB_LUAU_002(&nil, &three, nullptr, &missing, &missing, &missing, &missing, &missing)), "2:nil,3");
  EXPECT_EQ(Text(STUB_LUAU_002(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &one)), "1:1");
}

// A function that raises an error gives #VALUE!. A stub with no binding, or bound to an undeclared
// name, gives #N/A, as does any bound stub called while no engine is published.
TEST_F(StubTest, FailuresAndUnservedCalls) {
  XLOPER12 m = OfType(xltypeMissing);
  struct Case {
    XLOPER12* (*stub)(XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*);
    int code;
    const char* logged;
  };
  const Case cases[] = {
      {&STUB_LUAU_003, xlerrValue, nullptr},
      {&STUB_LUAU_005, xlerrNA, nullptr},
      {&STUB_LUAU_049, xlerrNA, "No function mapped to STUB_LUAU_049"},
  };
  for (const Case& c : cases) {
    // The warnings are compared as a whole list below, so lines from an earlier case must be gone.
    capture.Sink().Clear();
    const XLOPER12* result = c.stub(&m, &m, &m, &m, &m, &m, &m, &m);
    ASSERT_EQ(result->xltype, xltypeErr);
    EXPECT_EQ(result->val.err, c.code);
    if (c.logged != nullptr) {
      EXPECT_EQ(capture.Sink().Lines(spdlog::level::warn), std::vector<std::string>{c.logged});
    }
  }
  // From here on STUB_LUAU_001 still has its binding, so the #N/A comes from the absent engine.
  SetGlobalLuauEngine(nullptr);
  capture.Sink().Clear();
  const XLOPER12* result = STUB_LUAU_001(&m, &m, &m, &m, &m, &m, &m, &m);
  EXPECT_EQ(result->val.err, xlerrNA);
  EXPECT_TRUE(capture.Sink().Contains("Luau engine not initialized"));
}

// {{}} and {{},{}}: arrays without cells, which Excel has no form for.
TEST_F(StubTest, AnArrayWithoutCellsIsValueError) {
  XLOPER12 m = OfType(xltypeMissing);
  // The 2x1 case is the contrast: it returns {{1},{1}}, an array of two rows, and shows that the
  // error comes from the lack of cells.
  const struct {
    double rows, cells;
    XLValue shown;
  } cases[] = {
      {1, 0, XLValue::Error(xlerrValue)},
      {2, 0, XLValue::Error(xlerrValue)},
      {2, 1, ombrel::testing::ArrayOf(2, 1, {XLValue(1.0), XLValue(1.0)})},
  };
  for (const auto& c : cases) {
    XLOPER12 rows = Num(c.rows), cells = Num(c.cells);
    EXPECT_TRUE(ombrel::testing::SameXLValue(XLValue::View(STUB_LUAU_007(&rows, &cells, &m, &m, &m, &m, &m, &m)),
                                             c.shown))
        << c.rows << "x" << c.cells;
  }
}

// A result stays valid until the same stub is called again on the same thread. Calling another
// stub leaves it alone, while a repeated call returns the same address with new content.
TEST_F(StubTest, EachStubHasItsOwnSlotPerThread) {
  XLOPER12 m = OfType(xltypeMissing), a = Num(2);
  const XLOPER12* first = STUB_LUAU_001(&a, &m, &m, &m, &m, &m, &m, &m);
  EXPECT_EQ(XLValue::View(first).AsNumber(), 4);
  const XLOPER12* other = STUB_LUAU_002(&a, &m, &m, &m, &m, &m, &m, &m);
  EXPECT_NE(first, other);
  EXPECT_EQ(XLValue::View(first).AsNumber(), 4);
  const XLOPER12* again = STUB_LUAU_001(&a, &m, &m, &m, &m, &m, &m, &m);
  EXPECT_EQ(first, again);
  const XLOPER12* elsewhere = nullptr;
  // Only the address is compared, because the record belongs to a thread that has ended by then.
  std::thread([&] { elsewhere = STUB_LUAU_001(&a, &m, &m, &m, &m, &m, &m, &m); }).join();
  EXPECT_NE(elsewhere, first);
}

// Walks one stub through unbound, Double (5 gives 10), Args ("1:5") and back to unbound, without
// restarting the engine.
TEST_F(StubTest, ARebindingIsSeenByTheNextCall) {
  XLOPER12 m = OfType(xltypeMissing), a = Num(5);
  EXPECT_EQ(XLValue::View(STUB_LUAU_006(&a, &m, &m, &m, &m, &m, &m, &m)).ErrorCode(), xlerrNA);
  LuauStubRegistry::Instance().Register("STUB_LUAU_006", OMBREL_W("Double"));
  EXPECT_EQ(XLValue::View(STUB_LUAU_006(&a, &m, &m, &m, &m, &m, &m, &m)).AsNumber(), 10);
  LuauStubRegistry::Instance().Register("STUB_LUAU_006", OMBREL_W("Args"));
  EXPECT_EQ(Text(STUB_LUAU_006(&a, &m, &m, &m, &m, &m, &m, &m)), "1:5");
  // An empty name has the effect of removing the binding, and leaves 006 as the test found it.
  LuauStubRegistry::Instance().Register("STUB_LUAU_006", WString());
  EXPECT_EQ(XLValue::View(STUB_LUAU_006(&a, &m, &m, &m, &m, &m, &m, &m)).ErrorCode(), xlerrNA);
}

// A new engine is a new set of declarations, also for a thread that called the old one.
TEST_F(StubTest, ANewEngineIsConsultedAfresh) {
  XLOPER12 m = OfType(xltypeMissing), a = Num(1);
  EXPECT_EQ(XLValue::View(STUB_LUAU_001(&a, &m, &m, &m, &m, &m, &m, &m)).AsNumber(), 2);
  {
    // This engine declares Join but not Double. The bindings are unchanged, so the #N/A for Double
    // shows that nothing learned from the first engine is reused.
    LoadedEngine other(std::vector<ScriptSource>{{"other", "ombrel.fn({name = 'Join'}, function() return 'j' end)"}});
    SetGlobalLuauEngine(&other.Engine());
    EXPECT_EQ(XLValue::View(STUB_LUAU_001(&a, &m, &m, &m, &m, &m, &m, &m)).ErrorCode(), xlerrNA);
    EXPECT_EQ(Text(STUB_LUAU_004(&a, &m, &m, &m, &m, &m, &m, &m)), "j");
    // The first engine is published again before `other` is destroyed at the end of the block.
    SetGlobalLuauEngine(&loaded.Engine());
  }
  EXPECT_EQ(XLValue::View(STUB_LUAU_001(&a, &m, &m, &m, &m, &m, &m, &m)).AsNumber(), 2);
}

// Calculation threads calling stubs at once, more threads than states.
TEST_F(StubTest, ConcurrentCallsFromManyThreadsKeepTheirResults) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 1500;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      XLOPER12 m = OfType(xltypeMissing);
      for (int i = 0; i < kCalls; ++i) {
        // The factor keeps the threads' numbers apart, since i stays below 1500. Thread 2 at call
        // 7 sends 200007 and must get 400014, so a result taken from another thread shows up.
        XLOPER12 x = Num(t * 100000 + i);
        const XLOPER12* doubled = STUB_LUAU_001(&x, &m, &m, &m, &m, &m, &m, &m);
        if (XLValue::View(doubled).AsNumber() != 2.0 * (t * 100000 + i)) ++wrong;
        const WString left = Utf8ToWide(std::to_string(t)), right = Utf8ToWide(std::to_string(i));
        const XLValue l(left), r(right);
        const XLOPER12* joined =
            STUB_LUAU_004(const_cast<XLOPER12*>(l.Oper()), const_cast<XLOPER12*>(r.Oper()), &m, &m, &m, &m, &m, &m);
        if (XLValue::View(joined).AsString() != std::to_string(t) + "-" + std::to_string(i)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Checked after all threads have ended, when no state is in use; a value left on a stack would
  // come from a call that did not clean up after itself.
  EXPECT_TRUE(loaded.AllStacksEmpty());
}

// Names match exactly: the other pool, small letters or a missing zero find nothing, and an
// unknown name gives an empty text instead of a failure. Registering again replaces the earlier
// name.
TEST(LuauStubRegistryTest, BindingsAreExactReplaceableAndIndependent) {
  LogCapture capture;
  auto& registry = LuauStubRegistry::Instance();
  EXPECT_EQ(registry.Lookup("STUB_LUAU_040"), WString());
  registry.Register("STUB_LUAU_040", OMBREL_W("A"));
  registry.Register("STUB_LUAU_040", OMBREL_W("B"));
  EXPECT_EQ(registry.Lookup("STUB_LUAU_040"), OMBREL_W("B"));
  EXPECT_TRUE(capture.Sink().Contains("Registered Luau stub STUB_LUAU_040 -> A"));
  EXPECT_TRUE(capture.Sink().Contains("Registered Luau stub STUB_LUAU_040 -> B"));
  EXPECT_EQ(registry.Lookup("STUB_LUAUX_040"), WString());
  EXPECT_EQ(registry.Lookup("stub_luau_040"), WString());
  EXPECT_EQ(registry.Lookup("STUB_LUAU_40"), WString());
  // Shows that characters beyond ASCII survive storage and are logged as UTF-8.
  const WString unicode = Utf8ToWide("f\xC3\xBCnf \xE2\x82\xAC");
  registry.Register("STUB_LUAUX_041", unicode);
  EXPECT_EQ(registry.Lookup("STUB_LUAUX_041"), unicode);
  EXPECT_TRUE(capture.Sink().Contains("Registered Luau stub STUB_LUAUX_041 -> f\xC3\xBCnf \xE2\x82\xAC"));
}

TEST(LuauStubRegistryTest, ConcurrentLookupsSeeWholeNames) {
  auto& registry = LuauStubRegistry::Instance();
  // The texts differ in length and letter, so a half-replaced name would equal neither.
  const WString a(200, OMBREL_W('a')), b(300, OMBREL_W('b'));
  // Bound before the readers start, because the empty result for an unbound stub would count as
  // torn.
  registry.Register("STUB_LUAU_042", a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const WString seen = registry.Lookup("STUB_LUAU_042");
        if (seen != a && seen != b) ++torn;
      }
    });
  }
  for (int i = 0; i < 500; ++i) registry.Register("STUB_LUAU_042", i % 2 ? a : b);
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace ombrel
