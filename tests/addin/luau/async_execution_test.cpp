// Asynchronous executions through the engine with a recording callback:
// results, errors, yields, sleeps, HTTP requests, exceptions, waiting for a
// state and shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "addin/luau/async_execution.h"
#include "addin/luau/async_task.h"
#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_engine_core.h"
#include "addin/luau/sleep_duration.h"
#include "common/text_conversion.h"
#include "http_test_server.h"
#include "lua.h"
#include "lualib.h"
#include "luau_test_support.h"
#include "tests/addin/shell/fake_excel.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using test::AsyncOutcomes;
using test::LoadedEngine;
using test::LogCapture;
using test::ScriptSource;

// Runs small scripts on a real Luau engine and checks what comes back and what is logged. A test
// starts calls under a tag, worker threads run them as coroutines, and the recorder keeps the
// outcome under that tag until the test has waited for the total it expects. Counts of log lines
// show what outcomes alone cannot: how many executions, sleeps or joins took place. Most engine
// tests end by checking that every pooled state came back with an empty stack, since a lost state
// would only hurt later calls.
const char* kScript = R"(
local function asyncFunction(name, fn) ombrel.ExcelFunction({name = name, execution_type = 'async'}, fn) end
asyncFunction('Now', function(...) return ... end)
asyncFunction('Many', function() return 1, 2, 'last' end)
asyncFunction('Nothing', function() end)
asyncFunction('NothingAfterSleep', function() async.sleep(0) end)
asyncFunction('Fails', function() error('boom') end)
asyncFunction('FailsAfterSleep', function() async.sleep(0) error('late boom') end)
asyncFunction('Sleep', function(seconds, value) async.sleep(seconds) return value end)
asyncFunction('SleepLoop', function(n) for i = 1, n do async.sleep(0) end return n end)
asyncFunction('Yield1', function() coroutine.yield(1) return 'forged' end)
asyncFunction('Yield2', function() coroutine.yield(2) return 'forged' end)
asyncFunction('Yield3', function() coroutine.yield(3) return 'forged' end)
asyncFunction('YieldText', function() coroutine.yield('1') return 'forged' end)
asyncFunction('YieldNothing', function() coroutine.yield() return 'forged' end)
asyncFunction('InnerSleepOuterYield', function()
  coroutine.resume(coroutine.create(function() async.sleep(0) end))
  coroutine.yield(1)
  return 'forged'
end)
asyncFunction('SleepInComparator', function()
  pcall(table.sort, {3, 2, 1}, function(a, b) async.sleep(0) return a < b end)
  coroutine.yield(1)
  return 'forged'
end)
asyncFunction('Get', function(url)
  local r = async.http_get(url)
  return r.status .. ':' .. (r.body or r.error)
end)
asyncFunction('Post', function(url, body, contentType)
  local r = async.http_post(url, body, contentType)
  return r.status .. ':' .. (r.body or r.error)
end)
asyncFunction('PostBinary', function(url)
  local r = async.http_post(url, 'a\0b\0c', 'application/octet-stream')
  return r.status .. ':' .. #(r.body or '')
end)
asyncFunction('PostThenGet', function(url)
  async.http_post(url, 'first', 'text/plain')
  local r = async.http_get(url)
  return r.status .. ':' .. (r.body or r.error)
end)
-- More values than a host function may look at: converting the table on top fails.
asyncFunction('BigReturn', function(sleepFirst)
  if sleepFirst then async.sleep(0) end
  local t = table.create(7990, 1)
  t[7990] = {1}
  return 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, table.unpack(t)
end)
)";

// Turns a value into text so that the tables below can compare plain strings. Text is put in
// quotes, so the string '42' and the number 42 stay apart. Numbers print with the stream's default
// six significant digits, so larger expected values would come out rounded or in exponent form.
std::string Describe(const XLValue& v) {
  switch (v.Type()) {
    case xltypeNum:
    case xltypeInt: {
      std::ostringstream out;
      out << v.AsNumber();
      return out.str();
    }
    case xltypeStr: return "'" + v.AsString() + "'";
    case xltypeBool: return v.AsBool() ? "TRUE" : "FALSE";
    case xltypeErr:
      // Only these two codes have a text of their own; every other error reads #ERR, so a test
      // that needs to tell another code apart must add it here.
      return v.ErrorCode() == xlerrNA ? "#N/A" : v.ErrorCode() == xlerrValue ? "#VALUE!" : "#ERR";
    case xltypeNil: return "nil";
    case xltypeMulti: return "array";
    default: return "?";
  }
}

XLValue Text(const std::string& utf8) { return XLValue::FromUtf8(utf8); }

class AsyncExecutionTest : public ::testing::Test {
 protected:
  // The second size is the number of async states and the third the number of workers: by default
  // three calls can hold a state while two threads run jobs.
  explicit AsyncExecutionTest(const PoolSizes& sizes = {1, 3, 2}) : loaded({{"async", kScript}}, sizes) {}

  void Start(const std::string& tag, const std::string& function, const std::vector<XLValue>& args = {}) {
    loaded.Engine().ExecuteAsync(function, args, outcomes.Callback(tag));
  }
  // Starts one call and waits for its outcome.
  std::string Run(const std::string& function, const std::vector<XLValue>& args = {}) {
    // The count so far makes the tag unique and sets the total to wait for: the first call of Now
    // is Now0, a second one Now1. This holds only while no other recorded call is outstanding,
    // because its outcome would end the wait too early.
    const size_t before = outcomes.Count();
    Start(function + std::to_string(before), function, args);
    EXPECT_TRUE(outcomes.WaitFor(before + 1)) << function;
    return Describe(outcomes.Only(function + std::to_string(before)));
  }
  // Every state free again, each stack empty (after the clean-up has run).
  bool SettlesWithEveryStateFree() {
    // Polled, because an outcome reaching the test does not mean that the clean-up on the worker
    // is over. After ten seconds the answer is false, so a lost state fails the test instead of
    // hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (loaded.AllStacksEmpty()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  size_t Logged(const std::string& line) { return capture.Sink().Count(line); }

  // Declared first, so it is built before the engine and destroyed after it; lines logged while
  // scripts load or threads end still find it alive.
  LogCapture capture;
  LoadedEngine loaded;
  AsyncOutcomes outcomes;
};

TEST_F(AsyncExecutionTest, ResultsOfFunctionsThatFinishOrFail) {
  ASSERT_TRUE(loaded.Loaded());
  struct Case {
    const char* function;
    std::vector<XLValue> args;
    const char* expected;
  };
  // The calls run one after another through Run, so each row may use any state, including one that
  // the row before left after an error.
  const Case cases[] = {
      {"Now", {XLValue(21)}, "21"},
      {"Now", {XLValue(1), XLValue(2), Text("three")}, "'three'"},  // the last of several
      {"Many", {}, "'last'"},
      {"Nothing", {}, "nil"},
      {"NothingAfterSleep", {}, "nil"},
      {"Sleep", {XLValue(0), Text("zero")}, "'zero'"},
      {"SleepLoop", {XLValue(3)}, "3"},
      {"Fails", {}, "#VALUE!"},
      {"FailsAfterSleep", {}, "#VALUE!"},
      {"NoSuchFunction", {}, "#VALUE!"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.function, c.args), c.expected) << c.function;
  // Two, because the table calls Now twice and each execution is cleaned up once.
  EXPECT_EQ(Logged("Cleaned up execution for 'Now'"), 2u);
  // The 7 is a line of kScript, counted from the line break right after the opening bracket of the
  // raw string. Adding or removing a script line above Fails changes this text and the 8 expected
  // below.
  EXPECT_EQ(Logged("Error in async function 'Fails': [string \"async\"]:7: boom"), 1u);
  EXPECT_EQ(Logged("Error resuming function 'FailsAfterSleep': [string \"async\"]:8: late boom"), 1u);
  // The lookup happens in the job, so an unknown name does not throw at the caller: it is logged
  // there and answered #VALUE! through the callback.
  EXPECT_EQ(Logged("Exception in async function: Function 'NoSuchFunction' not found in ombrel._funcs"), 1u);
  // Three sleeps: three tasks and three resumptions of one execution.
  EXPECT_EQ(Logged("Function 'SleepLoop' yielded for sleep task"), 3u);
  // SleepLoop(3) yields once per round and is resumed once per yield, so both counts are 3 for a
  // single call.
  EXPECT_EQ(Logged("Resuming function 'SleepLoop'"), 3u);
  EXPECT_TRUE(SettlesWithEveryStateFree());
}

TEST_F(AsyncExecutionTest, UnknownNamesNeverLoseAState) {
  // Twenty failures against three states: if a failed lookup kept its state, the pool would be
  // empty after the third and the later calls could not all get #VALUE!.
  for (int i = 0; i < 20; ++i) Start("missing" + std::to_string(i), "Missing");
  ASSERT_TRUE(outcomes.WaitFor(20));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Describe(outcomes.Only("missing" + std::to_string(i))), "#VALUE!");
  EXPECT_TRUE(SettlesWithEveryStateFree());
  EXPECT_EQ(Run("Now", {XLValue(5)}), "5");
}

// Calls whose callbacks carry one share key (the bridge's topic) run once
// while one of them is under way; each call still gets the result once.
TEST_F(AsyncExecutionTest, CallsUnderOneShareKeyShareOneExecution) {
  // Wraps the recorder's callback together with a key. The tag still tells the callers apart,
  // while the key alone decides which calls share an execution.
  const auto keyed = [this](const std::string& tag, const char* key) {
    return AsyncResultCallback(outcomes.Callback(tag), Utf8ToWide(key));
  };
  // The sleep of 0.3 s keeps the execution of a1 under way while a2 and a3 arrive; with a result
  // that is ready at once they could come too late to join.
  for (const char* tag : {"a1", "a2", "a3"}) {
    loaded.Engine().ExecuteAsync("Sleep", {XLValue(0.3), XLValue(1)}, keyed(tag, "A"));
  }
  loaded.Engine().ExecuteAsync("Sleep", {XLValue(0.3), XLValue(2)}, keyed("b", "B"));
  // Same function and same arguments, but no key, so these two are not merged. With A and B that
  // makes four executions for three states, and one of them has to wait for a state to come back.
  for (const char* tag : {"free1", "free2"}) Start(tag, "Sleep", {XLValue(0.3), XLValue(3)});
  ASSERT_TRUE(outcomes.WaitFor(6));
  for (const char* tag : {"a1", "a2", "a3"}) EXPECT_EQ(Describe(outcomes.Only(tag)), "1") << tag;
  EXPECT_EQ(Describe(outcomes.Only("b")), "2");
  for (const char* tag : {"free1", "free2"}) EXPECT_EQ(Describe(outcomes.Only(tag)), "3") << tag;
  // A once, B once, and each call without a key.
  EXPECT_EQ(Logged("Function 'Sleep' yielded for sleep task"), 4u);
  // a1 leads and a2 and a3 join it, which gives two lines; b is alone under its key and joins
  // nothing.
  EXPECT_EQ(Logged("Function 'Sleep' joins the execution under way for the same call"), 2u);
  // A key left in the table would make a later call join an execution that has already ended, and
  // its callback would never be called.
  EXPECT_EQ(loaded.Engine().SharedCore().SharedCallsUnderWay(), 0u);

  // Once the result is out, the key leads a new execution.
  loaded.Engine().ExecuteAsync("Sleep", {XLValue(0), XLValue(4)}, keyed("a4", "A"));
  ASSERT_TRUE(outcomes.WaitFor(7));
  EXPECT_EQ(Describe(outcomes.Only("a4")), "4");
  // Five is the four from before plus one: a4 ran by itself and was not handed the earlier result,
  // which its value 4 instead of 1 shows as well.
  EXPECT_EQ(Logged("Function 'Sleep' yielded for sleep task"), 5u);
  EXPECT_TRUE(SettlesWithEveryStateFree());
}

// Only the async library's own yields wait for a task: a script's
// coroutine.yield, whatever it yields, ends the call at once.
TEST_F(AsyncExecutionTest, YieldsOutsideTheAsyncLibraryEndTheCall) {
  // Each script would return 'forged' if its yield were taken for a sleep or a request and
  // resumed. The last two first use async.sleep where it cannot suspend the call itself, in an
  // inner coroutine and in a sort comparator, and then yield 1 from the outside; the mark left by
  // the inner sleep must not vouch for that yield.
  for (const char* function : {"Yield1", "Yield2", "Yield3", "YieldText", "YieldNothing", "InnerSleepOuterYield",
                               "SleepInComparator"}) {
    EXPECT_EQ(Run(function), "#VALUE!") << function;
    EXPECT_EQ(Logged(std::string("Function '") + function + "' yielded outside the async library"), 1u) << function;
  }
  // The marks were cleared: an honest sleep still works in every state.
  for (int i = 0; i < 3; ++i) Start("after" + std::to_string(i), "Sleep", {XLValue(0), XLValue(i)});
  // Ten outcomes in total: seven from the loop above and the three sleeps just started.
  ASSERT_TRUE(outcomes.WaitFor(10));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Describe(outcomes.Only("after" + std::to_string(i))), std::to_string(i));
  EXPECT_TRUE(SettlesWithEveryStateFree());
}

TEST_F(AsyncExecutionTest, SleepDurationsFollowTheRulesOfSleep) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    const char* error;
  };
  // The upper limit is a 32-bit count of milliseconds: 4294967.296 s is 4294967296 ms, one more
  // than the largest such number. NaN is neither negative nor too long, yet it must be refused as
  // well and shares the message for negative values.
  const Case refused[] = {{-0.5, "sleep duration must be non-negative"},
                          {std::nan(""), "sleep duration must be non-negative"},
                          {-inf, "sleep duration must be non-negative"},
                          {inf, "sleep duration is too long"},
                          {1e300, "sleep duration is too long"},
                          {4294967.296, "sleep duration is too long"}};
  for (const Case& c : refused) {
    // Cleared for each row, so the one error line found below belongs to this duration and not to
    // the row before.
    capture.Sink().Clear();
    EXPECT_EQ(Run("Sleep", {XLValue(c.seconds), XLValue(1)}), "#VALUE!") << c.seconds;
    const auto errors = capture.Sink().Lines(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u) << c.seconds;
    // Only the end is compared, because the line begins with the function's name and the place in
    // the script.
    EXPECT_TRUE(test::EndsWith(errors[0], c.error)) << errors[0];
  }

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("Sleep", {XLValue(1.5), Text("later")}), "'later'");
  // Only a lower bound is checked: a busy machine may wake the call late, but it must never wake
  // early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(SettlesWithEveryStateFree());
}

TEST(SleepTaskTest, DeadlinesInWholeMillisecondsWithoutOverflow) {
  struct Case {
    double seconds;
    std::int64_t ms;
  };
  // Fractions of a millisecond are cut off, not rounded: 0.0019 s is 1.9 ms and gives 1. Unlike
  // the script's sleep, which refuses bad durations, this conversion clamps them: negative values
  // and NaN become 0, and 1e300 becomes the 32-bit maximum.
  const Case cases[] = {{0, 0},          {0.0004, 0},          {0.0019, 1},
                        {1.5, 1500},     {4294967.295, 4294967295}, {-1, 0},
                        {std::nan(""), 0}, {1e300, 4294967295}};
  for (const Case& c : cases) EXPECT_EQ(SleepMilliseconds(c.seconds), c.ms) << c.seconds;

  // The task reads the clock itself at some point between these two readings, so its ready time
  // must lie between them when 1.5 s is added to each.
  const auto before = SteadyClock::now();
  const SleepTask task(1.5);
  const auto after = SteadyClock::now();
  EXPECT_GE(task.GetReadyTime(), before + 1500ms);
  EXPECT_LE(task.GetReadyTime(), after + 1500ms);
  EXPECT_STREQ(task.GetName(), "sleep");
  // A month and a half of sleep is still a point on the clock.
  EXPECT_GT(SleepTask(4294967.295).GetReadyTime(), after);
}

TEST(CoroutineHelpersTest, ResultsAndYieldReasonsReadNothingBelowTheBase) {
  lua_State* L = luaL_newstate();
  // The new thread stays on the stack of L, which keeps it from being collected while the test
  // uses it.
  lua_State* co = lua_newthread(L);
  // Starts out as a number, so that a nil afterwards proves the helper wrote to it and did not
  // just leave it alone.
  XLValue result(1.0);
  TakeCoroutineResult(result, co);
  EXPECT_TRUE(result.IsNil());
  EXPECT_EQ(lua_gettop(co), 0);
  lua_pushnumber(co, 1);
  lua_pushnumber(co, 7);
  // With 1 and 7 on the stack the top value is the result and only that one is popped, which
  // leaves a height of 1.
  TakeCoroutineResult(result, co);
  EXPECT_EQ(result.AsNumber(), 7);
  EXPECT_EQ(lua_gettop(co), 1);
  lua_settop(co, 0);

  // A bare yield leaves nothing on the stack. The reason is then 0 and nothing is popped, since a
  // pop here would go below the base of the stack.
  EXPECT_EQ(GetYieldReason(co), 0);
  EXPECT_EQ(lua_gettop(co), 0);
  struct Case {
    const char* push;  // a number or a string
    double number;
    int reason;
    int left;  // stack height afterwards
  };
  // A number is cut to an integer (2.9 gives 2), and a string that reads as a number counts as
  // one. A value beyond the integer range gives 0 but is still popped. Only "x", which is no
  // number at all, stays on the stack, hence its height of 1.
  const Case cases[] = {{nullptr, 1, 1, 0},   {nullptr, 2.9, 2, 0}, {"2", 0, 2, 0},
                        {"x", 0, 0, 1},       {nullptr, 1e300, 0, 0}, {nullptr, -3, -3, 0}};
  for (const Case& c : cases) {
    // The row with "x" leaves its value behind, so the stack is emptied before each push to keep
    // the expected heights right.
    lua_settop(co, 0);
    if (c.push != nullptr) {
      lua_pushstring(co, c.push);
    } else {
      lua_pushnumber(co, c.number);
    }
    EXPECT_EQ(GetYieldReason(co), c.reason) << (c.push ? c.push : std::to_string(c.number));
    EXPECT_EQ(lua_gettop(co), c.left);
  }
  lua_close(L);
}

// HTTP requests through a stand-in client: what reaches it and what comes back.
class AsyncHttpTest : public AsyncExecutionTest {
 protected:
  struct Request {
    std::string method, url, body, contentType;
  };
  AsyncHttpTest() {
    // Set before any call is started, so no request of these tests goes out to a network.
    loaded.Engine().SharedCore().SetHttpExecutor(
        [this](const std::string& method, const std::string& url, const std::string& body,
               const std::string& contentType, std::uint32_t& status, std::string& response, std::string& error) {
          {
            // The executor runs on worker threads while the test thread reads the list. The inner
            // block ends the lock before the branches below, so an exception or a return never
            // happens with the mutex held.
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back({method, url, body, contentType});
          }
          // Two kinds of failure: an exception ends the whole call with #VALUE!, while a false
          // return with an error text is an ordinary result table that the script can read.
          if (url == "fake://throw") throw std::runtime_error("client exploded");
          if (url == "fake://fail") {
            error = "HTTP request failed";
            return false;
          }
          status = 200;
          // The reply carries the method and the body's length, so the script's result shows
          // whether the body arrived whole: "{}" sent by POST comes back as "POST 2".
          response = method + " " + std::to_string(body.size());
          return true;
        });
  }
  // Hands out a copy made under the lock, so a test can look through it while workers may still
  // add requests.
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }

  std::mutex mutex;
  std::vector<Request> requests;
};

TEST_F(AsyncHttpTest, RequestsAndTheirResultTables) {
  EXPECT_EQ(Run("Get", {Text("fake://ok")}), "'200:GET 0'");
  // The empty third argument reaches the script as nil, so the default content type applies; the
  // recorded request is checked for application/json below.
  EXPECT_EQ(Run("Post", {Text("fake://ok"), Text("{}"), XLValue()}), "'200:POST 2'");
  // A number is accepted as a body and sent as its text: 12 becomes the two bytes "12".
  EXPECT_EQ(Run("Post", {Text("fake://ok"), XLValue(12), Text("text/plain")}), "'200:POST 2'");
  // The script returns the length of the reply, not of the body: five bytes were sent, the reply
  // is "POST 5", and that has six characters.
  EXPECT_EQ(Run("PostBinary", {Text("fake://ok")}), "'200:6'");
  EXPECT_EQ(Run("PostThenGet", {Text("fake://ok")}), "'200:GET 0'");
  // A failed request has status 0 and no body, so the script falls back to the error text.
  EXPECT_EQ(Run("Get", {Text("fake://fail")}), "'0:HTTP request failed'");
  const std::vector<Request> r = Requests();
  // Seven requests from six calls, because PostThenGet makes two. That puts its POST at index 4
  // and its GET at index 5.
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0].method, "GET");
  EXPECT_EQ(r[0].body, "");
  EXPECT_EQ(r[1].contentType, "application/json");
  EXPECT_EQ(r[1].body, "{}");
  EXPECT_EQ(r[2].body, "12");
  EXPECT_EQ(r[2].contentType, "text/plain");
  // A binary body reaches the client whole.
  EXPECT_EQ(r[3].body, std::string("a\0b\0c", 5));
  EXPECT_EQ(r[3].contentType, "application/octet-stream");
  // A GET after a POST in the same state sends no body.
  EXPECT_EQ(r[4].method, "POST");
  EXPECT_EQ(r[5].method, "GET");
  EXPECT_EQ(r[5].body, "");
  // The default again and not text/plain, so nothing of the POST before it was carried over.
  EXPECT_EQ(r[5].contentType, "application/json");
  // One for the request that worked and one for the one that failed; the GET inside PostThenGet is
  // logged under that function's name.
  EXPECT_EQ(Logged("Function 'Get' yielded for http task"), 2u);
  EXPECT_EQ(Logged("http task completed for function 'Get'"), 2u);
  EXPECT_TRUE(SettlesWithEveryStateFree());
}

// Against the local test server, as a script sees it.
TEST_F(AsyncExecutionTest, HttpAgainstALocalServer) {
  test::HttpTestServer server;
  EXPECT_EQ(Run("Get", {Text(server.Url("/double?x=21"))}), "'200:42'");
  EXPECT_EQ(Run("Get", {Text(server.Url("/status/404"))}), "'404:missing'");
  EXPECT_EQ(Run("PostBinary", {Text(server.Url("/echo"))}), "'200:41'");
  // A content type that would add headers is refused as the blocking client refuses it.
  EXPECT_EQ(Run("Post", {Text(server.Url("/echo")), Text("x"), Text("text/plain\r\nX-Injected: 1")}),
            "'0:Invalid content type'");
  EXPECT_EQ(Run("Get", {Text("not a url")}), "'0:Failed to parse URL'");
  const auto requests = server.Requests();
  // Five calls, but only three requests: the bad content type and the unparsable URL are turned
  // down before anything is sent. The binary POST is therefore the last one, at index 2.
  ASSERT_EQ(requests.size(), 3u);
  // The length 5 is given because a string built from the literal alone would end at the first
  // zero byte, after "a".
  EXPECT_EQ(requests[2].body, std::string("a\0b\0c", 5));
  EXPECT_EQ(requests[2].Header("content-type").value_or(""), "application/octet-stream");
  EXPECT_TRUE(SettlesWithEveryStateFree());
}

// An exception out of any job ends its execution with #VALUE!, calls the
// callback once and gives the state back; the workers go on.
TEST_F(AsyncHttpTest, ExceptionsOutOfEveryJobEndTheirExecutionOnce) {
  test::FakeExcel excel;
  // Converting a reference argument goes through xlCoerce, so this handler makes the conversion
  // throw inside the call job, before the script function runs.
  excel.On(xlCoerce, [](const std::vector<XLValue>&, XLValue&) -> int { throw std::runtime_error("coerce failed"); });
  XLOPER12 reference{};
  reference.xltype = xltypeSRef;
  reference.val.sref.count = 1;

  EXPECT_EQ(Run("Now", {XLValue::View(&reference)}), "#VALUE!");  // call job: argument conversion
  EXPECT_EQ(Run("Get", {Text("fake://throw")}), "#VALUE!");       // task job
  // The function returns ten numbers and 7990 unpacked values, 8000 in all, with the table {1} on
  // top. Without the sleep the result is converted in the call job, with it in the resume job,
  // which is why two different log lines are expected below.
  EXPECT_EQ(Run("BigReturn", {XLValue(false)}), "#VALUE!");       // call job: result conversion
  EXPECT_EQ(Run("BigReturn", {XLValue(true)}), "#VALUE!");        // resume job: result conversion
  EXPECT_EQ(Logged("Exception in async function: coerce failed"), 1u);
  EXPECT_EQ(Logged("Exception in http task for function 'Get': client exploded"), 1u);
  EXPECT_EQ(Logged("Exception in async function: Luau stack cannot grow"), 1u);
  EXPECT_EQ(Logged("Exception resuming function 'BigReturn': Luau stack cannot grow"), 1u);

  // A callback that throws is called once, at the end of a call job and of a resume job.
  std::atomic<int> calls{0};
  // Counts before it throws, so a second call with an error value after the first failure would
  // show up in the total.
  auto throwing = [&calls](XLValue) {
    ++calls;
    throw std::runtime_error("callback failed");
  };
  loaded.Engine().ExecuteAsync("Now", {XLValue(1)}, throwing);
  loaded.Engine().ExecuteAsync("Sleep", {XLValue(0), XLValue(2)}, throwing);
  EXPECT_TRUE(SettlesWithEveryStateFree());
  // Free states do not prove that the two calls have run, because the states are also free before
  // a worker has picked up the jobs. The counter is therefore awaited too.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Logged("Exception in completion callback of 'Now': callback failed"), 1u);
  EXPECT_EQ(Logged("Exception in completion callback of 'Sleep': callback failed"), 1u);
  EXPECT_EQ(Run("Now", {XLValue(3)}), "3");
  // Checked again after one more full call: a repeated callback would have raised the count above
  // 2.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(SettlesWithEveryStateFree());
}

// Two workers, two states, both held by sleepers, and more calls waiting: the
// sleepers' resumptions still run, and the waiting calls start as states come back.
class AsyncWaitingTest : public AsyncExecutionTest {
 protected:
  AsyncWaitingTest() : AsyncExecutionTest({1, 2, 2}) { loaded.Engine().SharedCore().SetAsyncPoolStallWait(5000ms); }
};

TEST_F(AsyncWaitingTest, SleepersHoldingEveryStateStillResume) {
  // The sleepers are queued first so that they take both states. The six calls behind them then
  // find none, and they return 10 to 15 so that no result can be mistaken for a sleeper's 0 or 1.
  for (int i = 0; i < 2; ++i) Start("sleeper" + std::to_string(i), "Sleep", {XLValue(0.3), XLValue(i)});
  for (int i = 0; i < 6; ++i) Start("waiter" + std::to_string(i), "Now", {XLValue(10 + i)});
  ASSERT_TRUE(outcomes.WaitFor(8));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Describe(outcomes.Only("sleeper" + std::to_string(i))), std::to_string(i));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Describe(outcomes.Only("waiter" + std::to_string(i))), std::to_string(10 + i));
  }
  // The states come back after about 0.3 s, far below the stall wait of five seconds, so no
  // waiting call may time out.
  EXPECT_FALSE(capture.Sink().Contains("Timeout acquiring async lua state after 5000ms"));
  EXPECT_TRUE(SettlesWithEveryStateFree());
}

TEST_F(AsyncWaitingTest, AWaitingCallGetsAStateGivenBackOrNotAvailableAfterFiveSeconds) {
  std::vector<lua_State*> held;
  while (lua_State* L = loaded.Engine().AcquireState(true, 1)) held.push_back(L);
  // The loop above takes async states until one request finds none within its short wait; both
  // states of the pool are then in the test's hands.
  ASSERT_EQ(held.size(), 2u);

  Start("given", "Now", {XLValue(1)});
  // Gives a worker time to pick up the call. No outcome after that means that the call waits for a
  // state and was not answered with an error at once.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(outcomes.Count(), 0u);
  loaded.Engine().ReleaseState(held.back(), true);
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_EQ(Describe(outcomes.Only("given")), "1");
  // The call gave the state back when it ended.
  held.back() = loaded.Engine().AcquireState(true, 5000);
  // The state just given back is taken again, so the second half starts with no free state, as the
  // first one did.
  ASSERT_NE(held.back(), nullptr);

  capture.Sink().Clear();
  // Read before the first call is queued, so the measured time cannot be shorter than the wait of
  // any of the three calls.
  const auto start = std::chrono::steady_clock::now();
  Start("starved", "Now", {XLValue(2)});
  // Calls that share one key and find no state: the one that waits answers both.
  for (const char* tag : {"starved shared 1", "starved shared 2"}) {
    loaded.Engine().ExecuteAsync("Now", {XLValue(2)}, AsyncResultCallback(outcomes.Callback(tag), OMBREL_W("key")));
  }
  ASSERT_TRUE(outcomes.WaitFor(4, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5000ms);
  EXPECT_EQ(Describe(outcomes.Only("starved")), "#N/A");
  EXPECT_EQ(Describe(outcomes.Only("starved shared 1")), "#N/A");
  EXPECT_EQ(Describe(outcomes.Only("starved shared 2")), "#N/A");
  // Two lines for three calls: one for "starved" and one for the call that leads the shared key.
  // The call that joined it gets the same answer without a wait of its own.
  EXPECT_EQ(capture.Sink().Count("Failed to acquire async lua state for function: Now"), 2u);
  EXPECT_TRUE(capture.Sink().Contains("Timeout acquiring async lua state after 5000ms"));
  EXPECT_TRUE(capture.Sink().Contains("Failed to acquire async lua state for function: Now"));
  // The held states must go back before the last call, which would otherwise starve in the same
  // way.
  for (lua_State* L : held) loaded.Engine().ReleaseState(L, true);
  EXPECT_EQ(Run("Now", {XLValue(3)}), "3");
}

TEST(AsyncManySleepersTest, FortyExecutionsSleepingOneSecondAllComplete) {
  LogCapture capture;
  GetLuaExecutionLogger()->set_level(spdlog::level::warn);
  // A sleeping call keeps its state but not its worker, so two threads are enough. Forty calls on
  // 16 states need three rounds, 16 + 16 + 8, of one second each.
  LoadedEngine loaded({{"async", kScript}}, PoolSizes{2, 16, 2});
  AsyncOutcomes outcomes;
  for (int i = 0; i < 40; ++i) {
    loaded.Engine().ExecuteAsync("Sleep", {XLValue(1), XLValue(i)}, outcomes.Callback(std::to_string(i)));
  }
  ASSERT_TRUE(outcomes.WaitFor(40));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Describe(outcomes.Only(std::to_string(i))), std::to_string(i));
}

// Far more calls than states, each holding its state through a short sleep:
// while states keep coming back, every call waits its turn and starts once,
// though the queue takes twice the stall wait or more to drain (at least 60
// rounds of 50 ms). Once every state is stuck, a waiting call is answered #N/A
// after the stall wait, and the pool serves again when a state comes back.
TEST(AsyncPoolQueueTest, CallsBeyondThePoolWaitTheirTurnUnlessThePoolStalls) {
  LogCapture capture;
  GetLuaExecutionLogger()->set_level(spdlog::level::warn);
  LoadedEngine loaded({{"async", kScript}}, PoolSizes{1, 16, 4});
  LuauEngine& engine = loaded.Engine();
  engine.SharedCore().SetAsyncPoolStallWait(1500ms);
  AsyncOutcomes outcomes;
  // Tied to the pool size and the stall wait: 960 calls on 16 states make 60 rounds, at 50 ms each
  // 3 s, twice the wait of 1.5 s. Fewer calls or more states would let the queue drain before a
  // wait counted from the start could run out.
  constexpr int kCalls = 960;
  for (int i = 0; i < kCalls; ++i) {
    const std::string tag = std::to_string(i);
    // Each call has a topic of its own, so none joins another and all 960 need a state.
    engine.ExecuteAsync("Sleep", {XLValue(0.05), XLValue(i)},
                        AsyncResultCallback(outcomes.Callback(tag), Utf8ToWide("topic " + tag)));
  }
  ASSERT_TRUE(outcomes.WaitFor(kCalls, 180s));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(Describe(outcomes.Only(std::to_string(i))), std::to_string(i));
  EXPECT_FALSE(capture.Sink().Contains("Failed to acquire async lua state"));
  EXPECT_EQ(engine.SharedCore().SharedCallsUnderWay(), 0u);

  std::vector<lua_State*> held;
  // The wait is long because the last results may arrive before their states are back in the pool.
  for (int i = 0; i < 16; ++i) held.push_back(engine.AcquireState(true, 10000));
  ASSERT_EQ(std::count(held.begin(), held.end(), nullptr), 0);
  const auto start = std::chrono::steady_clock::now();
  engine.ExecuteAsync("Now", {XLValue(1)}, outcomes.Callback("stalled"));
  ASSERT_TRUE(outcomes.WaitFor(kCalls + 1, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(Describe(outcomes.Only("stalled")), "#N/A");
  EXPECT_TRUE(capture.Sink().Contains("Timeout acquiring async lua state after 1500ms"));
  // The pointer stays in the list until the pop_back below; without that step the final loop would
  // give the same state back twice.
  engine.ReleaseState(held.back(), true);
  engine.ExecuteAsync("Now", {XLValue(2)}, outcomes.Callback("served"));
  ASSERT_TRUE(outcomes.WaitFor(kCalls + 2, 60s));
  EXPECT_EQ(Describe(outcomes.Only("served")), "2");
  held.pop_back();
  for (lua_State* L : held) engine.ReleaseState(L, true);
}

// An engine whose destruction the test does not wait for.
std::unique_ptr<LuauEngine> LoadedWithoutWaiting(const PoolSizes& sizes) {
  auto engine = std::make_unique<LuauEngine>(sizes);
  const test::CompiledScripts scripts(std::vector<ScriptSource>{{"async", kScript}});
  // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in functions
  // that return void.
  EXPECT_TRUE(engine->LoadScripts(scripts.Scripts()));
  return engine;
}

// Destroying the engine with jobs still queued: the queue is drained, calls
// that never got a state are answered #N/A, and executions that would wait
// are dropped without their callbacks; the threads then end.
TEST(AsyncShutdownTest, QueuedJobsDrainAndWaitingExecutionsAreDropped) {
  LogCapture capture;
  AsyncOutcomes outcomes;
  auto owner = LoadedWithoutWaiting(PoolSizes{1, 2, 1});
  LuauEngine& engine = *owner;
  std::promise<void> entered, proceed;
  // A shared future can be copied along with the job's lambda, which a plain future cannot.
  std::shared_future<void> go = proceed.get_future().share();
  // Occupies the only worker, so everything queued after it stays in the queue until the test lets
  // go.
  engine.SharedCore().QueueJob([&entered, go] {
    entered.set_value();
    go.wait();
  });
  // From here on the worker is known to be inside the blocking job, and the three calls below are
  // sure to be still queued when the engine is destroyed.
  entered.get_future().wait();
  engine.ExecuteAsync("Now", {XLValue(1)}, outcomes.Callback("first"));
  engine.ExecuteAsync("Sleep", {XLValue(0), XLValue(9)}, outcomes.Callback("sleeper"));
  engine.ExecuteAsync("Now", {XLValue(2)}, outcomes.Callback("second"));
  // A weak pointer does not keep the storage alive. It expires once the last owner is gone, which
  // is how the test sees the end of the engine without joining its threads. It must be taken now,
  // because the reference to the engine is dead after the reset.
  const std::weak_ptr<const void> storage = engine.SharedStorage();
  owner.reset();  // the handle goes; the worker is still in the blocking job
  proceed.set_value();
  ASSERT_TRUE(outcomes.WaitFor(2));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!storage.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(storage.expired());
  EXPECT_EQ(Describe(outcomes.Only("first")), "1");
  EXPECT_EQ(Describe(outcomes.Only("second")), "2");
  // Even a sleep of zero seconds has to yield and be resumed, so it counts as waiting and is
  // dropped, while the call queued behind it still runs.
  EXPECT_TRUE(outcomes.Of("sleeper").empty());
  EXPECT_EQ(outcomes.Count(), 2u);
  EXPECT_TRUE(capture.Sink().Contains("Cancelling async function 'Sleep': the engine stops"));
}

TEST(AsyncShutdownTest, ACallWaitingForAStateIsAnsweredAndParkedOnesDropped) {
  LogCapture capture;
  AsyncOutcomes outcomes;
  // A single state and a single worker: the sleeper holds the state for 30 s, so the second call
  // can only wait.
  auto owner = LoadedWithoutWaiting(PoolSizes{1, 1, 1});
  LuauEngine& engine = *owner;
  engine.ExecuteAsync("Sleep", {XLValue(30), XLValue(1)}, outcomes.Callback("sleeper"));
  engine.ExecuteAsync("Now", {XLValue(2)}, outcomes.Callback("waiter"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The log line is the signal that the call has really reached its wait. Destroying the engine
  // earlier would test the drained queue again, as in the test above.
  while (!capture.Sink().Contains("Function 'Now' waits for a free async state") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(capture.Sink().Contains("Function 'Now' waits for a free async state"));
  // The sleeper should be among the pending executions when the engine goes, since the cancel line
  // below counts one. The loops share one deadline of ten seconds, well below the 30 s of sleep.
  while (!capture.Sink().Contains("sleep task completed for function 'Sleep'") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const std::weak_ptr<const void> storage = engine.SharedStorage();
  owner.reset();
  ASSERT_TRUE(outcomes.WaitFor(1));
  while (!storage.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The storage is gone within that deadline, so the shutdown did not sit out the sleep.
  EXPECT_TRUE(storage.expired());
  EXPECT_EQ(Describe(outcomes.Only("waiter")), "#N/A");
  EXPECT_TRUE(outcomes.Of("sleeper").empty());
  EXPECT_TRUE(capture.Sink().Contains("Cancelling 1 pending async executions"));
}

// The add-in's own script on this engine.
TEST(BootScriptTest, AsynchronousFunctionsRun) {
  LogCapture capture;
  GetLuaExecutionLogger()->set_level(spdlog::level::warn);
  std::string source;
  {
    std::FILE* file = std::fopen(OMBREL_BOOT_SOURCE_FILE, "rb");
    ASSERT_NE(file, nullptr) << OMBREL_BOOT_SOURCE_FILE;
    char buffer[4096];
    // fread returns 0 at the end of the file, which ends the loop. The length is passed on because
    // the buffer has no closing zero byte.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) source.append(buffer, n);
    std::fclose(file);
  }
  // Built before the engine, so it is destroyed after it, and its address is needed for the table
  // below.
  test::HttpTestServer server;
  LoadedEngine loaded({{"boot", source}}, PoolSizes{2, 8, 2});
  ASSERT_TRUE(loaded.Loaded());
  AsyncOutcomes outcomes;
  struct Case {
    const char* function;
    std::vector<XLValue> args;
    std::string expected;
  };
  // The version is compared as literal text, so a new version in the script needs the same change
  // here.
  const std::vector<Case> cases = {
      {"TestNoYield", {}, "'Immediate result'"},
      {"ombrel.VersionAsync", {}, "'0.9.10'"},
      {"TestSleepCalc", {XLValue(21)}, "42"},
      {"TestMultipleSleeps", {}, "'Both sleeps done'"},
      {"TestAsyncSleep", {}, "'Sleep completed!'"},
      {"TestHttpGet", {Text(server.Url("/double?x=4"))}, "'8'"},
  };
  // All calls start at once and each is tagged with its function's name, so a function may appear
  // only once in the table.
  for (const Case& c : cases) loaded.Engine().ExecuteAsync(c.function, c.args, outcomes.Callback(c.function));
  ASSERT_TRUE(outcomes.WaitFor(cases.size()));
  for (const Case& c : cases) EXPECT_EQ(Describe(outcomes.Only(c.function)), c.expected) << c.function;
  // The same sleep called synchronously has no execution that could wait for it, so the cell gets
  // #VALUE!.
  EXPECT_EQ(loaded.Call("TestAsyncSleepInSync").ErrorCode(), xlerrValue);
}

}  // namespace
}  // namespace ombrel
