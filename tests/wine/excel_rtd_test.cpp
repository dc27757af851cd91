// Our host drives the real Tarvello.dll as Excel does, for the small test
// add-in's Test.Rtd cells, while this test acts as a worker on the server's
// command port. Every test runs with both ConnectData orders.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/rtd_endpoints.h"
#include "common/text_conversion.h"
#include "gtest/gtest.h"
#include "test_support/excel_host/excel_host.h"
#include "test_support/excel_host/host_paths.h"
#include "test_support/excel_host/topic_value.h"
#include "test_support/excel_host/value_format.h"
#include "test_support/rtd_client/rtd_ports.h"
#include "tests/rtd_server/shared/protocol_client.h"

namespace ombrel::host {
namespace {

using namespace std::chrono_literals;
using rtd::testing::ProtocolClient;

std::filesystem::path FromBuild(const char* path) { return CommandLinePath(Utf8ToWide(path)); }

// The test add-in registers the server for the user at open, as the real
// add-in deploys it.
class RegisteredTarvello : public ::testing::Environment {
 public:
  void SetUp() override {
    SetEnvironmentVariableW(L"HOST_TEST_XLL_REGISTER_RTD", FromBuild(TARVELLO_DLL).c_str());
  }
};
const auto* const kTarvello = ::testing::AddGlobalTestEnvironment(new RegisteredTarvello);

const Value kPlaceholder = Value::Err(xlerrNA);
const Value kServerActive = Value::Str(L"RTD Server Active");

class ExcelRtdTest : public ::testing::TestWithParam<ConnectOrder> {
 protected:
  void SetUp() override {
    // The previous test's server lets go of the fixed ports on its own threads.
    ASSERT_TRUE(rtd_client::WaitUntilRtdEndpointsFree(20s));
    HostOptions options;
    options.rtd = RtdOptions{GetParam()};
    host = std::make_unique<ExcelHost>(options);
    std::string error;
    ASSERT_TRUE(host->Load(FromBuild(HOST_TEST_XLL), &error)) << error;
    ASSERT_EQ(host->Open(), 1);
    worker = std::make_unique<ProtocolClient>(kRtdCommandEndpoint, RtdBroadcastEndpoint());
  }
  void TearDown() override {
    worker.reset();
    host.reset();
  }

  ExcelRtd& Rtd() { return *host->Rtd(); }
  const Value& ValueOf(Workbook& book, const char* cell) { return book.Find(cell)->value; }
  const Value& FirstOf(Workbook& book, const char* cell) { return *book.Find(cell)->first; }
  // Sends one command and expects the server's "OK".
  void Command(const std::vector<std::string>& frames) {
    const auto reply = worker->Send(frames);
    EXPECT_EQ(reply.status, "OK") << frames[0] << " " << frames.at(1) << ": " << reply.message;
  }
  // Makes `topic` final in the add-in (its cache) and tells the server, as the
  // add-in's completion does.
  void Complete(const wchar_t* topic, const Value& value) {
    EXPECT_EQ(host->CallFunction(L"Test.Final", {Value::Str(topic), value}), Value::Boolean(true));
    Command({"D", WideToUtf8(topic), ""});
  }
  std::vector<HostEvent> Events(const std::string& what) const {
    std::vector<HostEvent> found;
    for (const auto& e : host->Log().Events())
      if (e.what == what) found.push_back(e);
    return found;
  }
  std::uint64_t FirstEventSeq(const std::string& what) const {
    const auto found = Events(what);
    return found.empty() ? 0 : found.front().seq;
  }

  std::unique_ptr<ExcelHost> host;
  std::unique_ptr<ProtocolClient> worker;
};

TEST_P(ExcelRtdTest, CellsShowThePlaceholderThenUpdatesThenTheirFinalValues) {
  Workbook book = Workbook::Parse(
      "A1: =Test.Rtd(\"T1\")\n"
      "A2: =Test.Rtd(\"T2\", \"second string\")\n"
      "A3: =Test.Rtd(\"T1\")\n"
      "A4: =Test.Rtd(\"T3\", , \"no.such.server\")\n"
      "B1: =Test.Name()\n");
  host->Recalculate(book);
  for (const char* cell : {"A1", "A2", "A3", "A4"}) EXPECT_EQ(ValueOf(book, cell), kPlaceholder) << cell;
  EXPECT_EQ(ValueOf(book, "B1"), Value::Str(host->XllPath()));

  // One server, one topic per topic list, shared by the cells that ask for it;
  // a server that cannot be activated subscribes nothing.
  EXPECT_EQ(Events("RTD ServerStart").size(), 1u);
  auto topics = Rtd().Topics();
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0].strings, std::vector<WString>{L"T1"});
  EXPECT_EQ(topics[0].cells, (std::vector<std::string>{"A1", "A3"}));
  EXPECT_EQ(topics[1].strings, (std::vector<WString>{L"T2", L"second string"}));
  EXPECT_EQ(topics[1].cells, std::vector<std::string>{"A2"});
  for (const auto& t : topics) EXPECT_TRUE(t.connected);
  EXPECT_EQ(Events("RTD ConnectData").size(), 2u);
  EXPECT_EQ(Rtd().WaitingCells(), (std::vector<std::string>{"A1", "A2", "A3"}));

  // A worker updates one topic and completes the other: the cells show the
  // refreshed values and keep their subscriptions.
  Command({"U", "T1", "42"});
  Command({"C", "T2", "done"});
  auto run = host->RunRtd(book, 60s, [&] {
    return ValueOf(book, "A1") == Value::Num(42) && ValueOf(book, "A2") == Value::Str(L"done");
  });
  EXPECT_FALSE(run.settled);
  EXPECT_EQ(ValueOf(book, "A1"), Value::Num(42));
  EXPECT_EQ(ValueOf(book, "A2"), Value::Str(L"done"));
  EXPECT_EQ(ValueOf(book, "A3"), Value::Num(42));
  EXPECT_FALSE(Events("RTD RefreshData").empty());
  EXPECT_TRUE(Events("RTD DisconnectData").empty());

  // T1 becomes final in the add-in: its cells answer without subscribing, and
  // the topic no cell asks for any more is disconnected.
  Complete(L"T1", Value::Num(43));
  run = host->RunRtd(book, 60s, [&] { return Rtd().Topics().size() == 1; });
  EXPECT_EQ(run.waiting, std::vector<std::string>{"A2"});
  EXPECT_EQ(ValueOf(book, "A1"), Value::Num(43));
  EXPECT_EQ(ValueOf(book, "A3"), Value::Num(43));
  ASSERT_EQ(Events("RTD DisconnectData").size(), 1u);
  EXPECT_EQ(Events("RTD DisconnectData")[0].detail, "topic " + std::to_string(topics[0].id) + " {\"T1\"}: 0x00000000");

  // The last one: the loop ends as soon as no cell waits.
  Complete(L"T2", Value::Str(L"final"));
  run = host->RunRtd(book, 60s);
  EXPECT_TRUE(run.settled);
  EXPECT_TRUE(run.waiting.empty());
  EXPECT_EQ(ValueOf(book, "A2"), Value::Str(L"final"));
  EXPECT_TRUE(Rtd().Topics().empty());
  EXPECT_EQ(Events("RTD DisconnectData").size(), 2u);
  for (const char* cell : {"A1", "A2", "A3"}) EXPECT_EQ(FirstOf(book, cell), kPlaceholder) << cell;

  // Close: xlAutoClose, then ServerTerminate and release, then the unload.
  EXPECT_EQ(host->Close(), 1);
  host->Unload();
  EXPECT_LT(FirstEventSeq("xlAutoClose returned"), FirstEventSeq("RTD ServerTerminate"));
  EXPECT_LT(FirstEventSeq("RTD ServerTerminate"), FirstEventSeq("RTD release"));
  EXPECT_LT(FirstEventSeq("RTD release"), FirstEventSeq("FreeLibrary"));
  EXPECT_EQ(Events("RTD ServerTerminate").at(0).detail, "ombrel.tarvello: 0x00000000");
  EXPECT_TRUE(host->Problems().empty());
  EXPECT_TRUE(host->Memory().Clean());
}

TEST_P(ExcelRtdTest, AValueFromConnectDataReachesTheCellInEitherOrder) {
  Workbook book = Workbook::Parse("A1: =Test.Rtd(\"__OMBREL_KEEPALIVE__\")\n");
  host->Recalculate(book);
  // Inside the call the cell shows ConnectData's value at once; after the pass
  // it shows the placeholder first and is recalculated with the value.
  const bool inCall = GetParam() == ConnectOrder::InRtdCall;
  EXPECT_EQ(FirstOf(book, "A1"), inCall ? kServerActive : kPlaceholder);
  const auto run = host->RunRtd(book, 60s, [&] { return ValueOf(book, "A1") == kServerActive; });
  EXPECT_EQ(ValueOf(book, "A1"), kServerActive);
  EXPECT_EQ(run.passes, inCall ? 0 : 1);
  EXPECT_EQ(book.Find("A1")->calculations, inCall ? 1u : 2u);
}

TEST_P(ExcelRtdTest, AKeepaliveFromAMacroStaysConnected) {
  int result = 0;
  ASSERT_TRUE(host->RunMacro(L"Test.Keepalive", &result));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(host->CallFunction(L"Test.KeepaliveResult", {}),
            GetParam() == ConnectOrder::InRtdCall ? kServerActive : kPlaceholder);

  Workbook book = Workbook::Parse("A1: =Test.Rtd(\"K1\")\n");
  host->Recalculate(book);
  Complete(L"K1", Value::Num(7));
  const auto run = host->RunRtd(book, 60s);
  EXPECT_TRUE(run.settled);
  EXPECT_EQ(ValueOf(book, "A1"), Value::Num(7));
  // No cell holds the keepalive topic, yet it stays connected: a macro asked for it.
  const auto topics = Rtd().Topics();
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0].strings, std::vector<WString>{L"__OMBREL_KEEPALIVE__"});
  EXPECT_TRUE(topics[0].heldByMacro);
  EXPECT_TRUE(topics[0].connected);
  EXPECT_TRUE(topics[0].cells.empty());
  ASSERT_EQ(Events("RTD DisconnectData").size(), 1u);
  EXPECT_NE(Events("RTD DisconnectData")[0].detail.find("{\"K1\"}"), std::string::npos);
  // The server answers for it until the host ends the server.
  EXPECT_EQ(worker->Send({"U", "__OMBREL_KEEPALIVE__", "1"}).status, "OK");
  EXPECT_EQ(host->Close(), 1);
  EXPECT_EQ(Events("RTD ServerTerminate").size(), 1u);
}

TEST_P(ExcelRtdTest, ACellThatAsksForAnotherTopicLetsGoOfItsFirstWhileSharedTopicsStay) {
  Workbook book = Workbook::Parse(
      "A1: =Test.Rtd(B1)\n"
      "A2: =Test.Rtd(\"shared\")\n"
      "A3: =Test.Rtd(\"shared\")\n"
      "B1: \"first\"\n");
  host->Recalculate(book);
  const auto index = [&](const char* address) { return static_cast<size_t>(book.Find(address) - book.Cells().data()); };
  const auto topicStrings = [&] {
    std::vector<std::pair<WString, std::vector<std::string>>> held;
    for (const RtdTopic& t : Rtd().Topics()) held.emplace_back(t.strings.at(0), t.cells);
    return held;
  };
  using Held = std::vector<std::pair<WString, std::vector<std::string>>>;
  ASSERT_EQ(topicStrings(), (Held{{L"first", {"A1"}}, {L"shared", {"A2", "A3"}}}));

  // A1 now asks for "second": "first" goes; A2 alone recalculated keeps "shared" for both.
  book.Find("B1")->value = Value::Str(L"second");
  host->RecalculateCells(book, {index("A1"), index("A2")});
  EXPECT_EQ(topicStrings(), (Held{{L"shared", {"A2", "A3"}}, {L"second", {"A1"}}}));
  ASSERT_EQ(Events("RTD DisconnectData").size(), 1u);
  EXPECT_NE(Events("RTD DisconnectData")[0].detail.find("{\"first\"}"), std::string::npos);
  EXPECT_EQ(Rtd().WaitingCells(), (std::vector<std::string>{"A1", "A2", "A3"}));

  // The new topic's refresh reaches A1, and the shared one's both of its cells.
  Command({"U", "second", "2"});
  Command({"U", "shared", "3"});
  host->RunRtd(book, 60s, [&] {
    return ValueOf(book, "A1") == Value::Num(2) && ValueOf(book, "A2") == Value::Num(3) &&
           ValueOf(book, "A3") == Value::Num(3);
  });
  EXPECT_EQ(ValueOf(book, "A1"), Value::Num(2));
  EXPECT_EQ(ValueOf(book, "A2"), Value::Num(3));
  EXPECT_EQ(ValueOf(book, "A3"), Value::Num(3));

  // Final values: each topic goes once no cell holds it, and the loop settles.
  Complete(L"second", Value::Num(20));
  Complete(L"shared", Value::Num(30));
  const auto run = host->RunRtd(book, 60s);
  EXPECT_TRUE(run.settled);
  EXPECT_TRUE(Rtd().Topics().empty());
  EXPECT_EQ(Events("RTD DisconnectData").size(), 3u);
  EXPECT_EQ(ValueOf(book, "A1"), Value::Num(20));
  EXPECT_EQ(ValueOf(book, "A3"), Value::Num(30));
}

TEST_P(ExcelRtdTest, TheLoopEndsAtItsTimeLimitWithTheCellsThatStillWait) {
  Workbook book = Workbook::Parse("A1: =Test.Rtd(\"never\")\nA2: =Test.Name()\nA3: =Test.Rtd(\"never either\")\n");
  host->Recalculate(book);
  const auto begin = std::chrono::steady_clock::now();
  const auto run = host->RunRtd(book, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  EXPECT_FALSE(run.settled);
  EXPECT_EQ(run.waiting, (std::vector<std::string>{"A1", "A3"}));
  EXPECT_EQ(ValueOf(book, "A1"), kPlaceholder);
}

INSTANTIATE_TEST_SUITE_P(Orders, ExcelRtdTest,
                         ::testing::Values(ConnectOrder::InRtdCall, ConnectOrder::AfterCalculation),
                         [](const auto& info) {
                           return std::string(info.param == ConnectOrder::InRtdCall ? "InRtdCall" : "AfterCalculation");
                         });

TEST(TopicValue, IsShownAsExcelShowsIt) {
  using rtd_client::ErrorCode;
  using rtd_client::NotFound;
  using rtd_client::Unsupported;
  const struct {
    rtd_client::RtdValue in;
    Value out;
  } cases[] = {
      {NotFound{}, Value::Err(xlerrNA)},
      {3.5, Value::Num(3.5)},
      {std::wstring(L"text"), Value::Str(L"text")},
      {std::wstring(40000, L'x'), Value::Str(std::wstring(32767, L'x'))},
      {true, Value::Boolean(true)},
      {ErrorCode{static_cast<SCODE>(0x800A07D7)}, Value::Err(xlerrDiv0)},  // CVErr(xlErrDiv0)
      {ErrorCode{static_cast<SCODE>(0x800A07FA)}, Value::Err(xlerrNA)},
      {ErrorCode{static_cast<SCODE>(0x800A07E7)}, Value::Err(xlerrRef)},
      {ErrorCode{static_cast<SCODE>(0x800A07D1)}, Value::Err(xlerrNA)},  // not one of Excel's codes
      {ErrorCode{E_FAIL}, Value::Err(xlerrNA)},
      {Unsupported{VT_EMPTY}, Value::Err(xlerrNA)},
      {Unsupported{VT_DISPATCH}, Value::Err(xlerrValue)},
  };
  for (const auto& c : cases) EXPECT_EQ(ExcelValueOfTopic(c.in), c.out) << FormatInline(c.out);
}

}  // namespace
}  // namespace ombrel::host
