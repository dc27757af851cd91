// The asynchronous road end to end: the shipped add-in (and the one built
// from the test scripts) in our host, which drives the deployed Tarvello.dll
// as Excel does, in both ConnectData orders. Cells show the placeholder, the
// engine runs the calls as coroutines, the completions reach the server, and
// the refreshed cells show the final values.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/rtd_endpoints.h"
#include "common/text_conversion.h"
#include "test_support/rtd_client/rtd_ports.h"
#include "tests/addin/luau/http_test_server.h"
#include "tests/rtd_server/shared/protocol_client.h"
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

  // Polls the add-in's log for `line`; false when it is not there after `limit`.
  static bool WaitForMessage(const AddinSession& s, const std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (CountMessages(s.Messages(), line) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      Sleep(20);
    }
    return true;
  }

  static const Value& ValueOf(Workbook& book, const std::string& cell) { return book.Find(cell)->value; }

  // The topic the cell holds; empty when it holds none.
  static WString TopicOf(AddinSession& s, const std::string& cell) {
    for (const host::RtdTopic& topic : s.host.Rtd()->Topics()) {
      if (std::find(topic.cells.begin(), topic.cells.end(), cell) != topic.cells.end() && topic.strings.size() == 1) {
        return topic.strings[0];
      }
    }
    return {};
  }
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
  EXPECT_EQ(TopicOf(*s, "A3"), TopicOf(*s, "A7"));
  EXPECT_FALSE(TopicOf(*s, "A3").empty());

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

// A worker's "C" for topics the cells hold, with values the cache cannot
// read: each such cell shows #VALUE!, the listener goes on, and a good value
// and a real completion that come afterwards still arrive.
TEST_P(AsyncRoad, TheListenerSurvivesBadBroadcasts) {
  // Each held cell keeps an asynchronous state (8 at least) while it sleeps.
  const std::vector<std::string> bad = {"i:abc", "i:3000000000", "m:-1,2", "m:20000,20000", "m:0,3\n1\n2\n3"};
  auto s = Open(OMBREL_TEST_SCRIPTS_XLL);
  std::string cells;
  for (size_t i = 0; i <= bad.size(); ++i) {
    cells += "B" + std::to_string(i + 1) + ": =Calc.Nap(600, " + std::to_string(i) + ")\n";
  }
  cells += "C1: =Calc.Nap(3, \"late\")\n";
  Workbook book = Workbook::Parse(cells);
  s->host.Recalculate(book);

  // The add-in's subscriber connected before the server was there and joins
  // at its next attempt; broadcasts before that are not for it. Each value is
  // sent until the cache's log shows it stored. The host reads Excel's
  // notifications only in its RTD loop, which starts after that.
  rtd::testing::ProtocolClient worker(kRtdCommandEndpoint, RtdBroadcastEndpoint());
  const auto complete = [&](const std::string& cell, const std::string& value, const std::string& shown) {
    const std::string topic = WideToUtf8(TopicOf(*s, cell));
    ASSERT_FALSE(topic.empty()) << cell;
    const std::string line = "[RTDCache] Cached topic: " + topic + " (complete=true, value='" + shown + "')";
    bool cached = false;
    for (int attempt = 0; attempt < 100 && !cached; ++attempt) {
      const auto reply = worker.Send({"C", topic, value});
      ASSERT_EQ(reply.status, "OK") << cell << ": " << reply.message;
      cached = WaitForMessage(*s, line, 300ms);
    }
    EXPECT_TRUE(cached) << line;
  };
  for (size_t i = 0; i < bad.size(); ++i) complete("B" + std::to_string(i + 1), bad[i], "#VALUE!");
  const std::string good = "B" + std::to_string(bad.size() + 1);
  complete(good, "d:2.5", "2.500000");

  const auto done = [&] {
    for (const host::Cell& cell : book.Cells()) {
      if (cell.value == kPlaceholder) return false;
    }
    return true;
  };
  s->host.RunRtd(book, 60s, done);
  for (size_t i = 0; i < bad.size(); ++i) {
    const std::string cell = "B" + std::to_string(i + 1);
    EXPECT_EQ(ValueOf(book, cell), Value::Err(xlerrValue)) << bad[i] << ": " << FormatInline(ValueOf(book, cell));
  }
  EXPECT_EQ(ValueOf(book, good), Value::Num(2.5));
  EXPECT_EQ(ValueOf(book, "C1"), Text(L"late"));
  EXPECT_EQ(CountMessages(s->Messages(), "[RTDCache] SUB listener thread STOPPED (m_stopRequested=false)"), 0u);
  // The long naps are still under way: closing drops them.
  CloseAndUnload(*s);
}

INSTANTIATE_TEST_SUITE_P(Orders, AsyncRoad, ::testing::Values(ConnectOrder::InRtdCall, ConnectOrder::AfterCalculation),
                         [](const auto& info) {
                           return std::string(info.param == ConnectOrder::InRtdCall ? "InRtdCall" : "AfterCalculation");
                         });

}  // namespace
}  // namespace ombrel::wine_tests
