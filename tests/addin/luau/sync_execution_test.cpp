// Synchronous calls: results, #N/A and #VALUE!, and the pooled states' stacks.
#include <gtest/gtest.h>

#include <chrono>

#include <stdexcept>

#include "addin/luau/luau_engine.h"
#include "lua.h"
#include "lualib.h"
#include "luau_test_support.h"
#include "tests/addin/shell/fake_excel.h"

namespace ombrel {
namespace {

using test::LoadedEngine;
using test::LogCapture;
using test::ScriptSource;

const char* kScript = R"(
ombrel.ExcelFunction({name = 'Echo'}, function(...) return ... end)
ombrel.ExcelFunction({name = 'Count'}, function(...) return select('#', ...) end)
ombrel.ExcelFunction({name = 'Describe'}, function(...)
  local out = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    if type(v) == 'table' then
      if v.error then out[i] = 'error' .. v.error
      else out[i] = 'rows' .. #v .. 'x' .. #v[1] end
    else out[i] = type(v) .. ':' .. tostring(v) end
  end
  return table.concat(out, ',')
end)
ombrel.ExcelFunction({name = 'Two'}, function() return 1, 2 end)
ombrel.ExcelFunction({name = 'None'}, function() end)
ombrel.ExcelFunction({name = 'Fails'}, function() error('boom') end)
ombrel.ExcelFunction({name = 'FailsTable'}, function() error({}) end)
ombrel.ExcelFunction({name = 'Yields'}, function() coroutine.yield(1) return 'never' end)
ombrel.ExcelFunction({name = 'Deep'}, function() local function f(n) return n == 0 and 0 or 1 + f(n - 1) end return f(100000) end)
ombrel.ExcelFunction({name = 'DeclareLate'}, function()
  ombrel.ExcelFunction({name = 'Late'}, function() return 'late' end) return 'declared' end)
ombrel.ExcelFunction({name = 'Trap'}, function()
  setmetatable(ombrel._funcs, {__index = function() error('trapped') end}) return 'armed' end)
ombrel.ExcelFunction({name = 'Gone'}, function() return 'here' end)
ombrel.ExcelFunction({name = 'RemoveGone'}, function() ombrel._funcs.Gone = nil return 'removed' end)
local stashed = setfenv
ombrel.ExcelFunction({name = 'Stashed'}, function() return stashed == nil and getfenv == nil end)
-- Swaps the calling thread's globals for a table of its own that remembers
-- the last argument: state kept in a pooled state between calls.
ombrel.ExcelFunction({name = 'Remember'}, function(v)
  local ok, previous = pcall(function()
    local g = getfenv(0)
    local mine = rawget(g, 'remembered') ~= nil and g or setmetatable({}, {__index = g})
    local previous = mine.remembered
    rawset(mine, 'remembered', v)
    setfenv(0, mine)
    return previous
  end)
  return ok and tostring(previous) or 'refused'
end)
)";

class SyncExecutionTest : public ::testing::Test {
 protected:
  // Declared before the engine so that it exists while the scripts load and is destroyed after the
  // engine.
  LogCapture capture;
  // Each test gets an engine of its own, so functions removed or trapped in one test do not affect
  // another.
  LoadedEngine loaded{std::vector<ScriptSource>{{"sync", kScript}}};
};

TEST_F(SyncExecutionTest, ResultsAndArguments) {
  ASSERT_TRUE(loaded.Loaded());
  EXPECT_EQ(loaded.Call("Echo", {XLValue(21)}).AsNumber(), 21);
  EXPECT_EQ(loaded.Call("Two").AsNumber(), 1);
  EXPECT_TRUE(loaded.Call("None").IsNil());
  EXPECT_EQ(loaded.Call("Count").AsNumber(), 0);
  // The view refers to this value without owning it, so it has to outlive `args`.
  XLOPER12 nil{};
  nil.xltype = xltypeNil;
  const std::vector<XLValue> args = {XLValue(1.5), XLValue(WString(OMBREL_W("t"))), XLValue(true),
                                     XLValue::View(&nil), XLValue::Error(xlerrNA),
                                     XLValue::FromNumberGrid({{1, 2, 3}})};
  // An error argument arrives as a table with an `error` field, and xlerrNA is 42. The grid
  // arrives as a table of rows, here one row of three. The nil in the middle keeps its place, so
  // the count below is still 6.
  EXPECT_EQ(loaded.CallText("Describe", args), "number:1.5,string:t,boolean:true,nil:nil,error42,rows1x3");
  EXPECT_EQ(loaded.Call("Count", args).AsNumber(), 6);
  EXPECT_TRUE(loaded.AllStacksEmpty());
}

TEST_F(SyncExecutionTest, UndeclaredNamesAreNotAvailableAndLogNothing) {
  capture.Sink().Clear();
  const XLValue v = loaded.Call("NoSuchFunction");
  ASSERT_TRUE(v.IsError());
  // A name that was never declared gives #N/A, while a declared function that fails gives #VALUE!.
  EXPECT_EQ(v.ErrorCode(), xlerrNA);
  // The engine's idle threads may log beside the call, at trace level only.
  for (const auto level : {spdlog::level::debug, spdlog::level::info, spdlog::level::warn, spdlog::level::err,
                           spdlog::level::critical}) {
    EXPECT_TRUE(capture.Sink().Lines(level).empty()) << spdlog::level::to_string_view(level).data();
  }
}

TEST_F(SyncExecutionTest, ScriptFailuresGiveValueErrorsAndLeaveEveryStackEmpty) {
  struct Case {
    const char* function;
    const char* logged;
  };
  // A raised table has no text, so it is logged as "unknown". For Yields and Deep only the number
  // of messages is fixed. Deep adds 1 after each inner call returns, so its frames pile up until
  // Luau refuses to go deeper.
  const Case cases[] = {
      {"Fails", "call_function_impl: error calling Fails: [string \"sync\"]:17: boom"},
      {"FailsTable", "call_function_impl: error calling FailsTable: unknown"},
      {"Yields", nullptr},
      {"Deep", nullptr},
  };
  for (const Case& c : cases) {
    capture.Sink().Clear();
    const XLValue v = loaded.Call(c.function);
    ASSERT_TRUE(v.IsError()) << c.function;
    EXPECT_EQ(v.ErrorCode(), xlerrValue) << c.function;
    const auto errors = capture.Sink().Lines(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u) << c.function;
    if (c.logged != nullptr) {
      EXPECT_EQ(errors[0], c.logged);
    }
    EXPECT_TRUE(loaded.AllStacksEmpty()) << c.function;
  }
}

TEST_F(SyncExecutionTest, AFunctionMissingFromTheStatesTableGivesAValueError) {
  // Declared while running: only the state that ran it (the first) knows it.
  EXPECT_EQ(loaded.CallText("DeclareLate"), "declared");
  EXPECT_EQ(loaded.CallText("Late"), "late");
  // Holding the first state forces the next call onto another one. The engine knows Late, but that
  // state's table does not, so the result is #VALUE! and not #N/A.
  lua_State* first = loaded.Engine().AcquireState(false, 100);
  capture.Sink().Clear();
  const XLValue v = loaded.Call("Late");
  ASSERT_TRUE(v.IsError());
  EXPECT_EQ(v.ErrorCode(), xlerrValue);
  EXPECT_TRUE(capture.Sink().Contains("call_function_impl: function not found in Luau state: Late"));
  loaded.Engine().ReleaseState(first, false);

  // With the first state back in the pool, both calls use it again: one removes the entry that the
  // other then misses.
  EXPECT_EQ(loaded.CallText("RemoveGone"), "removed");
  EXPECT_EQ(loaded.Call("Gone").ErrorCode(), xlerrValue);
  EXPECT_TRUE(loaded.AllStacksEmpty());
}

// A Luau error while the function is looked up is contained like a script
// error: the state stays consistent, its stack empty, and it serves the next call.
TEST_F(SyncExecutionTest, ErrorsDuringTheLookupLeaveTheStateUsable) {
  EXPECT_EQ(loaded.CallText("Trap"), "armed");  // in the first state
  // The trap sits in __index, which Luau consults only for absent keys, so Gone has to be removed
  // before its lookup can raise. Echo is still present and its lookup never meets the trap.
  EXPECT_EQ(loaded.CallText("RemoveGone"), "removed");
  for (int i = 0; i < 3; ++i) {
    capture.Sink().Clear();
    const XLValue v = loaded.Call("Gone");
    ASSERT_TRUE(v.IsError());
    EXPECT_EQ(v.ErrorCode(), xlerrValue);
    const auto errors = capture.Sink().Lines(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("call_function_impl: error calling Gone: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("trapped"), std::string::npos) << errors[0];
    EXPECT_EQ(loaded.Call("Echo", {XLValue(i)}).AsNumber(), i);
  }
  EXPECT_TRUE(loaded.AllStacksEmpty());
}

TEST_F(SyncExecutionTest, NoFunctionCanSwapItsStatesGlobals) {
  EXPECT_EQ(loaded.Call("Stashed").AsBool(), true);
  // getfenv is nil in the script, so calling it raises inside the pcall and nothing is remembered.
  // Repeating the call would reveal a value kept from the one before.
  for (const char* v : {"a", "b", "c"}) EXPECT_EQ(loaded.CallText("Remember", {XLValue::FromUtf8(v)}), "refused") << v;
}

// An exception while arguments are converted leaves the call with the stack
// restored and the state free; a Luau error raised there keeps its text,
// which Luau reads from the stack the state's next holder reuses.
TEST(SyncExceptionTest, AnExceptionDuringConversionKeepsItsTextAndFreesTheState) {
  LogCapture capture;
  LoadedEngine loaded({{"sync", kScript}}, PoolSizes{1, 1, 1});  // one state, which every call takes
  // Taken and given back at once, just to learn its address: as the only sync state, it is the one
  // converting arguments when the second case raises its Luau error on it.
  lua_State* state = loaded.Engine().AcquireState(false, 100);
  ASSERT_NE(state, nullptr);
  loaded.Engine().ReleaseState(state, false);
  test::FakeExcel excel;
  XLOPER12 reference{};
  // A reference has no value of its own and is resolved through xlCoerce, which gives the test a
  // place to raise from in the middle of the conversion.
  reference.xltype = xltypeSRef;
  reference.val.sref.count = 1;
  const std::vector<XLValue> args = {XLValue(1), XLValue::View(&reference)};
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* text;
  };
  const Case cases[] = {
      {"C++ exception", [] { throw std::runtime_error("coerce failed"); }, "coerce failed"},
      {"Luau error", [state] { luaL_error(state, "coerce exploded"); }, "coerce exploded"},
  };
  for (const Case& c : cases) {
    excel.On(xlCoerce, [&c](const std::vector<XLValue>&, XLValue&) -> int {
      c.raise();
      // Not reached, as both cases leave by exception; the callback merely needs a return value.
      return xlretFailed;
    });
    for (int round = 0; round < 3; ++round) {
      std::string what;
      try {
        loaded.Call("Echo", args);
      } catch (const std::exception& e) {
        // Copied here, before the Echo call below reuses the stack that the text may live on.
        what = e.what();
      }
      EXPECT_NE(what.find(c.text), std::string::npos) << c.name << ": " << what;
      EXPECT_TRUE(loaded.AllStacksEmpty()) << c.name;
      // With a single state, one that was not given back would make this call time out instead of
      // returning 7.
      EXPECT_EQ(loaded.Call("Echo", {XLValue(7)}).AsNumber(), 7) << c.name;
    }
  }
}

TEST_F(SyncExecutionTest, NoFreeStateWithinFiveSecondsIsNotAvailable) {
  // Takes states until a wait of 1 ms yields none, so the call below finds the pool empty.
  std::vector<lua_State*> held;
  while (lua_State* L = loaded.Engine().AcquireState(false, 1)) held.push_back(L);
  capture.Sink().Clear();
  const auto start = std::chrono::steady_clock::now();
  const XLValue v = loaded.Call("Echo", {XLValue(1)});
  // The wait is real, so this test takes at least five seconds to run.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
  ASSERT_TRUE(v.IsError());
  EXPECT_EQ(v.ErrorCode(), xlerrNA);
  EXPECT_TRUE(capture.Sink().Contains("Timeout acquiring sync lua state after 5000ms"));
  EXPECT_TRUE(capture.Sink().Contains("Failed to acquire sync lua state for function: Echo"));
  // Returned by hand, since nothing else gives back a state acquired directly.
  for (lua_State* L : held) loaded.Engine().ReleaseState(L, false);
}

}  // namespace
}  // namespace ombrel
