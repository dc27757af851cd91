// The asynchronous road end to end: the shipped add-in (and the one built
// from the test scripts) in our host, which drives the deployed Tarvello.dll
// as Excel does, in both ConnectData orders. Cells show the placeholder, the
// engine runs the calls as coroutines, the completions reach the server, and
// the refreshed cells show the final values.
#include <windows.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text_conversion.h"
#include "test_support/rtd_client/rtd_ports.h"
#include "tests/addin/luau/http_test_server.h"
#include "tests/wine/addin_session.h"

namespace ombrel::wine_tests {
namespace {

using namespace std::chrono_literals;
using host::ConnectOrder;
using host::FormatInline;
using host::Value;
using host::Workbook;

const Value kPlaceholder = Value::Err(xlerrNA);

class AsyncRoad : public ::testing::TestWithParam<ConnectOrder> {
 protected:
  void SetUp() override {
    // The previous test's server lets go of the fixed ports on its own threads.
    ASSERT_TRUE(rtd_client::WaitUntilRtdEndpointsFree(20s));
  }

  // A session of `xll` with RTD as Excel does it, opened with a workbook.
  std::unique_ptr<AddinSession> Open(const char* xll) {
    host::HostOptions options;
    options.rtd = host::RtdOptions{GetParam()};
    auto session = std::make_unique<AddinSession>(options, xll);
    session->LoadAndOpen();
    return session;
  }

  // Close, then the unload under the watchdog: with asynchronous support on
  // and, maybe, calls still under way, the library really goes.
  static void CloseAndUnload(AddinSession& s) {
    s.CloseAndUnload();
    EXPECT_LT(s.host.LastUnloadMilliseconds(), 5000.0);
    EXPECT_FALSE(s.host.StillMappedAfterUnload()) << "a thread or a ZeroMQ context of the add-in outlived its close";
    s.ExpectClean();
    EXPECT_EQ(CountMessages(s.Messages(), "Shutting down RTDCache first to unblock RTD server"), 1u);
  }

  static const Value& ValueOf(Workbook& book, const std::string& cell) { return book.Find(cell)->value; }
};

TEST_P(AsyncRoad, BootFunctionsDeliverTheirFinalValues) {
  test::HttpTestServer http;
  const std::string url = http.Url("/echo");
  auto s = Open(AddinPath());
  Workbook book = Workbook::Parse(
      "A1: =TestNoYield()\n"
      "A2: =ombrel.VersionAsync()\n"
      "A3: =TestSleepCalc(21)\n"
      "A4: =TestMultipleSleeps()\n"
      "A5: =TestAsyncSleep()\n"
      "A6: =TestHttpGet(\"" + url + "\")\n"
      "A7: =TestSleepCalc(21)\n");
  s->host.Recalculate(book);
  // A sleeping call shows the placeholder first; the two cells of one call
  // share its topic.
  EXPECT_EQ(*book.Find("A3")->first, kPlaceholder);
  EXPECT_EQ(TopicOfCell(*s, "A3"), TopicOfCell(*s, "A7"));
  EXPECT_FALSE(TopicOfCell(*s, "A3").empty());

  const auto run = s->host.RunRtd(book, 90s);
  EXPECT_TRUE(run.settled) << "still waiting: " << ::testing::PrintToString(run.waiting);
  const std::map<std::string, Value> expected = {
      {"A1", Text(L"Immediate result")}, {"A2", Text(L"0.9.10")},
      {"A3", Value::Num(42)},            {"A4", Text(L"Both sleeps done")},
      {"A5", Text(L"Sleep completed!")}, {"A6", Text(L"GET /echo\n-\n")},
      {"A7", Value::Num(42)},
  };
  for (const auto& [cell, value] : expected) EXPECT_EQ(ValueOf(book, cell), value) << cell << ": " << FormatInline(ValueOf(book, cell));
  ASSERT_EQ(http.Requests().size(), 1u);
  EXPECT_EQ(http.Requests()[0].target, "/echo");

  // Only the keepalive topic is left, held by the macro, with the server's answer.
  const auto topics = s->host.Rtd()->Topics();
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0].strings, std::vector<WString>{L"__OMBREL_KEEPALIVE__"});
  EXPECT_TRUE(topics[0].heldByMacro);
  EXPECT_EQ(topics[0].value, Text(L"RTD Server Active"));

  // One execution served both cells of TestSleepCalc(21).
  const auto messages = s->Messages();
  EXPECT_EQ(CountMessages(messages, "Function 'TestSleepCalc' yielded for sleep task"), 1u);
  EXPECT_EQ(CountMessages(messages, "Function 'TestSleepCalc' joins the execution under way for the same call"), 1u);
  EXPECT_EQ(FindInOrder(messages, {"Workbooks are open, creating keepalive",
                                   "[RTDCache] Keepalive subscription created successfully"}),
            "");
  CloseAndUnload(*s);
}

TEST_P(AsyncRoad, FortyCellsSleepingOneSecondAllComplete) {
  auto s = Open(OMBREL_TEST_SCRIPTS_XLL);
  std::string cells;
  for (int i = 1; i <= 40; ++i) cells += "A" + std::to_string(i) + ": =Calc.Nap(1, " + std::to_string(i) + ")\n";
  Workbook book = Workbook::Parse(cells);
  s->host.Recalculate(book);
  const auto run = s->host.RunRtd(book, 120s);
  EXPECT_TRUE(run.settled) << "still waiting: " << ::testing::PrintToString(run.waiting);
  for (int i = 1; i <= 40; ++i) {
    const std::string cell = "A" + std::to_string(i);
    EXPECT_EQ(ValueOf(book, cell), Value::Num(i)) << cell << ": " << FormatInline(ValueOf(book, cell));
  }
  CloseAndUnload(*s);
}

INSTANTIATE_TEST_SUITE_P(Orders, AsyncRoad, ::testing::Values(ConnectOrder::InRtdCall, ConnectOrder::AfterCalculation),
                         [](const auto& info) {
                           return std::string(info.param == ConnectOrder::InRtdCall ? "InRtdCall" : "AfterCalculation");
                         });

}  // namespace
}  // namespace ombrel::wine_tests
