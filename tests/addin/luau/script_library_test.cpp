// The host library of every state: log, sleep and http.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/sleep_duration.h"
#include "common/text_conversion.h"
#include "http_test_server.h"
#include "lua.h"
#include "luau_test_support.h"

namespace ombrel {
namespace {

using test::EndsWith;
using test::LoadedEngine;
using test::LogCapture;
using test::ScriptSource;

// Gives Luau source for a function that runs `body` under pcall and returns the error text, or 'no
// error' when nothing is raised. An inner function cannot see the outer `...`, so the arguments
// are first packed into `args`, which lets a body say `args[1]`. Both strings are pasted in as
// they stand, so `name` must not contain a single quote.
std::string ErrorProbe(const std::string& name, const std::string& body) {
  return "ombrel.ExcelFunction({name = '" + name + "'}, function(...) local args = {...} local ok, e = pcall(function() " +
         body + " end) return ok and 'no error' or tostring(e) end)\n";
}

TEST(LogLibraryTest, WritesMessagesUnformattedAtTheirLevels) {
  LogCapture capture;
  LoadedEngine loaded(std::vector<ScriptSource>{
      {"l", "ombrel.ExcelFunction({name = 'Log'}, function(level, message) log[level](message) return 0 end)\n" +
                ErrorProbe("E.none", "log.info()") + ErrorProbe("E.table", "log.info({})")}});
  ASSERT_TRUE(loaded.Loaded());
  struct Case {
    const char* level;
    spdlog::level::level_enum expected;
  };
  const Case cases[] = {{"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
                        {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
                        {"error", spdlog::level::err},   {"critical", spdlog::level::critical}};
  for (const Case& c : cases) {
    // Emptied for each level, or the counts below would add up over the rounds.
    capture.Sink().Clear();
    // The braces are the point of this message: they must come out as they went in, not be filled
    // in as format placeholders.
    loaded.Call("Log", {XLValue(WString(Utf8ToWide(c.level))), XLValue(WString(OMBREL_W("{} and {}")))});
    // The engine's threads may log beside the script at trace level.
    const std::vector<std::string> lines = capture.Sink().Lines(c.expected);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "{} and {}"), 1) << c.level;
    // Counted without regard to level this time, so a second copy written at some other level
    // would show up.
    EXPECT_EQ(capture.Sink().Count("{} and {}"), 1u) << c.level;
  }
  capture.Sink().Clear();
  // A number is accepted where a string is expected, since Luau turns it into text; the table
  // passed by E.table has no such conversion and is refused.
  loaded.Call("Log", {XLValue(WString(OMBREL_W("info"))), XLValue(42)});
  EXPECT_TRUE(capture.Sink().Contains("42"));

  // Raising the logger's level drops the debug message quietly: the script call still returns its
  // 0.
  GetLuaExecutionLogger()->set_level(spdlog::level::info);
  capture.Sink().Clear();
  EXPECT_EQ(loaded.Call("Log", {XLValue(WString(OMBREL_W("debug"))), XLValue(WString(OMBREL_W("hidden")))}).AsNumber(),
            0);
  EXPECT_FALSE(capture.Sink().Contains("hidden"));

  // The comparison covers the tail alone, because Luau puts the script's name and line in front of
  // a raised message.
  EXPECT_TRUE(EndsWith(loaded.CallText("E.none"), "missing argument #1 to 'info' (string expected)"))
      << loaded.CallText("E.none");
  EXPECT_TRUE(EndsWith(loaded.CallText("E.table"), "invalid argument #1 to 'info' (string expected, got table)"))
      << loaded.CallText("E.table");
}

// A null result means the duration, in seconds, is accepted. The upper limit follows from
// milliseconds in 32 bits: 4294967.295 s is 4294967295 ms, or 2^32 - 1, and still passes, while
// one millisecond more is refused.
TEST(SleepTest, DurationChecks) {
  EXPECT_EQ(SleepDurationError(0), nullptr);
  EXPECT_EQ(SleepDurationError(1.5), nullptr);
  EXPECT_EQ(SleepDurationError(4294967.295), nullptr);
  EXPECT_STREQ(SleepDurationError(-1), "sleep duration must be non-negative");
  EXPECT_STREQ(SleepDurationError(-0.0001), "sleep duration must be non-negative");
  // NaN compares false with everything, so a plain `< 0` test would let it through; it has to be
  // refused along with the negative values.
  EXPECT_STREQ(SleepDurationError(std::nan("")), "sleep duration must be non-negative");
  EXPECT_STREQ(SleepDurationError(-HUGE_VAL), "sleep duration must be non-negative");
  EXPECT_STREQ(SleepDurationError(HUGE_VAL), "sleep duration is too long");
  EXPECT_STREQ(SleepDurationError(4294967.296), "sleep duration is too long");
  EXPECT_STREQ(SleepDurationError(1e300), "sleep duration is too long");
}

TEST(SleepTest, BlocksOrRefusesAsScriptsSeeIt) {
  LogCapture capture;
  LoadedEngine loaded(std::vector<ScriptSource>{
      {"s", "ombrel.ExcelFunction({name = 'Sleep'}, function(s) sleep(s) return 'done' end)\n" +
                ErrorProbe("E.sleep", "sleep(args[1])") + ErrorProbe("E.sleepnone", "sleep()")}});
  ASSERT_TRUE(loaded.Loaded());
  EXPECT_EQ(loaded.CallText("Sleep", {XLValue(0.0)}), "done");
  const auto start = std::chrono::steady_clock::now();
  // The text "0.05" is converted to a number by Luau and means 50 ms, which is the lower bound
  // checked next. There is no upper bound, as a busy machine may take longer.
  EXPECT_EQ(loaded.CallText("Sleep", {XLValue(WString(OMBREL_W("0.05")))}), "done");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  struct Case {
    XLValue argument;
    const char* tail;
  };
  const Case cases[] = {
      {XLValue(-1.0), "sleep duration must be non-negative"},
      {XLValue(std::nan("")), "sleep duration must be non-negative"},
      {XLValue(HUGE_VAL), "sleep duration is too long"},
      {XLValue(-HUGE_VAL), "sleep duration must be non-negative"},
      {XLValue(1e12), "sleep duration is too long"},
      {XLValue(WString(OMBREL_W("soon"))), "invalid argument #1 to 'sleep' (number expected, got string)"},
  };
  // The first five arguments are numbers and fail on their range. "soon" cannot be read as a
  // number, so it fails earlier, on its type.
  for (const Case& c : cases) {
    const std::string text = loaded.CallText("E.sleep", {c.argument});
    EXPECT_TRUE(EndsWith(text, c.tail)) << text;
  }
  EXPECT_TRUE(EndsWith(loaded.CallText("E.sleepnone"), "missing argument #1 to 'sleep' (number expected)"));
}

TEST(HttpLibraryTest, ResultTablesAndArgumentErrors) {
  LogCapture capture;
  test::HttpTestServer server;
  // `show` flattens a result table to status|body|error. It uses tostring on each field because an
  // absent one is nil, which `..` would refuse to join.
  LoadedEngine loaded(std::vector<ScriptSource>{
      {"h",
       "local function show(r) return tostring(r.status) .. '|' .. tostring(r.body) .. '|' .. tostring(r.error) end\n"
       "ombrel.ExcelFunction({name = 'Get'}, function(url) return show(http.get(url)) end)\n"
       "ombrel.ExcelFunction({name = 'Post'}, function(url, body, ct) return show(http.post(url, body, ct)) end)\n"
       "ombrel.ExcelFunction({name = 'Len'}, function(url) return #http.get(url).body end)\n"
       "ombrel.ExcelFunction({name = 'HasAsync'}, function() return async ~= nil end)\n" +
           ErrorProbe("E.get", "http.get()") + ErrorProbe("E.post", "http.post('http://x')")}});
  ASSERT_TRUE(loaded.Loaded());
  auto W = [](const std::string& s) { return XLValue(WString(Utf8ToWide(s))); };
  // A request that cannot be made raises nothing in the script: it returns a table with status 0,
  // no body and an error text. A 404 is an answer like any other, with a body and no error.
  EXPECT_EQ(loaded.CallText("Get", {W("not a url")}), "0|nil|Failed to parse URL");
  EXPECT_EQ(loaded.CallText("Get", {W(server.Url("/status/404"))}), "404|missing|nil");
  EXPECT_EQ(loaded.CallText("Get", {W(server.Url("/double?x=21"))}), "200|42|nil");
  // `#` counts bytes inside Luau, zero bytes included, so a body cut at its first zero byte would
  // come out shorter.
  EXPECT_EQ(loaded.Call("Len", {W(server.Url("/zeros"))}).AsNumber(), 5);
  // The echo answers with the request line, the content type and the body on separate lines.
  // Without a third argument, a body is sent as application/json.
  EXPECT_EQ(loaded.CallText("Post", {W(server.Url("/echo")), W("{\"a\":1}")}),
            "200|POST /echo\napplication/json\n{\"a\":1}|nil");
  EXPECT_EQ(loaded.CallText("Post", {W(server.Url("/echo")), W("x=1"), W("text/plain")}),
            "200|POST /echo\ntext/plain\nx=1|nil");
  // With an empty body the content type line reads '-' instead of the application/json default.
  EXPECT_EQ(loaded.CallText("Post", {W(server.Url("/echo")), W("")}), "200|POST /echo\n-\n|nil");
  EXPECT_FALSE(loaded.Call("HasAsync").AsBool());
  EXPECT_TRUE(EndsWith(loaded.CallText("E.get"), "missing argument #1 to 'http.get' (string expected)"))
      << loaded.CallText("E.get");
  // The body is required while the content type is optional: leaving out the third argument worked
  // above.
  EXPECT_TRUE(EndsWith(loaded.CallText("E.post"), "missing argument #2 to 'http.post' (string expected)"))
      << loaded.CallText("E.post");
}

TEST(LuaExecutionLoggerTest, IsRegisteredOnceAndSharedByEveryCaller) {
  const auto first = GetLuaExecutionLogger();
  // Registry names in spdlog are unique and registering a second logger under one throws, so
  // repeated calls must hand back the first.
  EXPECT_EQ(spdlog::get("ombrel.LuaExecution"), first);
  EXPECT_EQ(GetLuaExecutionLogger(), first);
}

}  // namespace
}  // namespace ombrel
