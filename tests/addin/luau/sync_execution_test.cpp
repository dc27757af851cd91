// Synchronous calls: results, #N/A and #VALUE!, and the pooled states' stacks.
#include <gtest/gtest.h>

#include <chrono>

#include "addin/luau/luau_engine.h"
#include "lua.h"
#include "luau_test_support.h"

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
)";

class SyncExecutionTest : public ::testing::Test {
 protected:
  LogCapture capture;
  LoadedEngine loaded{std::vector<ScriptSource>{{"sync", kScript}}};
};

TEST_F(SyncExecutionTest, ResultsAndArguments) {
  ASSERT_TRUE(loaded.Loaded());
  EXPECT_EQ(loaded.Call("Echo", {XLValue(21)}).AsNumber(), 21);
  EXPECT_EQ(loaded.Call("Two").AsNumber(), 1);
  EXPECT_TRUE(loaded.Call("None").IsNil());
  EXPECT_EQ(loaded.Call("Count").AsNumber(), 0);
  XLOPER12 nil{};
  nil.xltype = xltypeNil;
  const std::vector<XLValue> args = {XLValue(1.5), XLValue(WString(OMBREL_W("t"))), XLValue(true),
                                     XLValue::View(&nil), XLValue::Error(xlerrNA),
                                     XLValue::FromNumberGrid({{1, 2, 3}})};
  EXPECT_EQ(loaded.CallText("Describe", args), "number:1.5,string:t,boolean:true,nil:nil,error42,rows1x3");
  EXPECT_EQ(loaded.Call("Count", args).AsNumber(), 6);
  EXPECT_TRUE(loaded.AllStacksEmpty());
}

TEST_F(SyncExecutionTest, UndeclaredNamesAreNotAvailableAndLogNothing) {
  capture.Sink().Clear();
  const XLValue v = loaded.Call("NoSuchFunction");
  ASSERT_TRUE(v.IsError());
  EXPECT_EQ(v.ErrorCode(), xlerrNA);
  EXPECT_TRUE(capture.Sink().Lines().empty());
}

TEST_F(SyncExecutionTest, ScriptFailuresGiveValueErrorsAndLeaveEveryStackEmpty) {
  struct Case {
    const char* function;
    const char* logged;
  };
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
  lua_State* first = loaded.Engine().AcquireState(false, 100);
  capture.Sink().Clear();
  const XLValue v = loaded.Call("Late");
  ASSERT_TRUE(v.IsError());
  EXPECT_EQ(v.ErrorCode(), xlerrValue);
  EXPECT_TRUE(capture.Sink().Contains("call_function_impl: function not found in Luau state: Late"));
  loaded.Engine().ReleaseState(first, false);

  EXPECT_EQ(loaded.CallText("RemoveGone"), "removed");
  EXPECT_EQ(loaded.Call("Gone").ErrorCode(), xlerrValue);
  EXPECT_TRUE(loaded.AllStacksEmpty());
}

// A Luau error while the function is looked up is contained like a script
// error: the state stays consistent, its stack empty, and it serves the next call.
TEST_F(SyncExecutionTest, ErrorsDuringTheLookupLeaveTheStateUsable) {
  EXPECT_EQ(loaded.CallText("Trap"), "armed");  // in the first state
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

TEST_F(SyncExecutionTest, NoFreeStateWithinFiveSecondsIsNotAvailable) {
  std::vector<lua_State*> held;
  while (lua_State* L = loaded.Engine().AcquireState(false, 1)) held.push_back(L);
  capture.Sink().Clear();
  const auto start = std::chrono::steady_clock::now();
  const XLValue v = loaded.Call("Echo", {XLValue(1)});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
  ASSERT_TRUE(v.IsError());
  EXPECT_EQ(v.ErrorCode(), xlerrNA);
  EXPECT_TRUE(capture.Sink().Contains("Timeout acquiring sync lua state after 5000ms"));
  EXPECT_TRUE(capture.Sink().Contains("Failed to acquire sync lua state for function: Echo"));
  for (lua_State* L : held) loaded.Engine().ReleaseState(L, false);
}

}  // namespace
}  // namespace ombrel
