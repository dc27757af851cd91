// The real library driven like Excel drives it, activated by ProgID through
// COM after a per-user registration, with a command client and a subscriber
// over ZeroMQ in the same process.
#include <gtest/gtest.h>

#include <chrono>

#include "common/handle_guard.h"
#include "common/rtd_endpoints.h"
#include "common/text_conversion.h"
#include "test_support/rtd_client/class_registration_mirror.h"
#include "test_support/rtd_client/rtd_client.h"
#include "tests/rtd_server/shared/protocol_conformance.h"
#include "tests/rtd_server/wine/tarvello_library.h"

namespace ombrel::rtd::testing {
namespace {

using namespace std::chrono_literals;
using rtd_client::Connection;
using rtd_client::NotFound;
using rtd_client::RefreshedTopic;
using rtd_client::RtdClient;

// Process-wide setup shared by the tests: googletest runs SetUp before the first one and TearDown
// after the last. COM must be initialised before the library is registered and activated.
class RegisteredServer : public ::testing::Environment {
 public:
  void SetUp() override {
    // The test thread becomes a single-threaded apartment, so calls marshalled to it from other
    // threads arrive only while it pumps messages. SUCCEEDED also accepts S_FALSE, the result when
    // COM was already initialised on this thread.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    library = std::make_unique<TarvelloLibrary>();
    ASSERT_NE(library->module(), nullptr);
    ASSERT_EQ(library->Install(TRUE, L"user"), S_OK);
    ASSERT_EQ(rtd_client::MirrorUserClassRegistration(kTarvelloProgId), S_OK);
  }
  void TearDown() override { CoUninitialize(); }
  std::unique_ptr<TarvelloLibrary> library;  // kept loaded, as Excel would
};
// Runs during static initialisation, so the environment is known before the tests start.
// Googletest owns the object; the pointer is kept only to reach `library`.
RegisteredServer* const kServer = static_cast<RegisteredServer*>(::testing::AddGlobalTestEnvironment(new RegisteredServer));

std::string PubEndpoint() { return RtdBroadcastEndpoint(); }

// Gives each test its own activated server. `started` and `terminated` record how far the test
// got, so that TearDown can finish what is left.
class SessionTest : public ::testing::Test {
 protected:
  // Each test starts its server right after the previous one stopped; the
  // server waits for the command port the stopped one still holds.
  void SetUp() override { ASSERT_EQ(client.Activate(), S_OK); }
  // Ends a started server even when an assertion cut the test short; otherwise it could keep the
  // command port that the next test needs.
  void TearDown() override {
    if (started && !terminated) client.Terminate();
    client.Release();
  }
  void Start() {
    long result = 0;
    ASSERT_EQ(client.Start(&result), S_OK);
    EXPECT_EQ(result, 1);
    // Reached only when the start succeeded, so TearDown does not terminate a server that never
    // ran. A failed ASSERT above leaves this helper, not the calling test.
    started = true;
  }
  void Terminate() {
    EXPECT_EQ(client.Terminate(), S_OK);
    // Set even if the call failed, so TearDown does not terminate a second time.
    terminated = true;
  }
  RtdClient client;
  bool started = false;
  bool terminated = false;
};

TEST_F(SessionTest, ActivationByProgIdFindsOurClass) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(kTarvelloProgId, &clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_Tarvello));
  ComPtr<IDispatch> dispatch;
  EXPECT_EQ(client.Server()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(dispatch.put())), S_OK);
  long beat = 0;
  // The heartbeat is expected to answer 1 although this test never starts the server.
  EXPECT_EQ(client.Heartbeat(&beat), S_OK);
  EXPECT_EQ(beat, 1);
}

// Follows one session from connection through update, refresh and disconnection to shutdown; the
// steps build on each other's state and cannot be reordered freely.
TEST_F(SessionTest, ATopicGoesThroughItsWholeLifeLikeInExcel) {
  Start();
  ProtocolClient commands(kRtdCommandEndpoint, PubEndpoint());

  Connection keepalive, topic, other, barrier;
  ASSERT_EQ(client.Connect(1, {L"__OMBREL_KEEPALIVE__"}, &keepalive), S_OK);
  EXPECT_EQ(keepalive.value, rtd_client::RtdValue(std::wstring(L"RTD Server Active")));
  EXPECT_TRUE(keepalive.newValues);
  ASSERT_EQ(client.Connect(2, {L"T2"}, &topic), S_OK);
  EXPECT_EQ(topic.value, rtd_client::RtdValue(NotFound{}));
  EXPECT_TRUE(topic.newValues);
  ASSERT_EQ(client.Connect(3, {L"T3"}, &other), S_OK);
  ASSERT_EQ(client.Connect(kBarrierTopicId, {std::wstring(L"__barrier__")}, &barrier), S_OK);
  ASSERT_TRUE(commands.SyncSubscription());

  // Delivers notifications left over from connecting and synchronising, so that they count in the
  // baseline below.
  RtdClient::PumpMessages();
  const int before = client.Events().Notifications();
  EXPECT_EQ(commands.Send({"U", "T2", "3.5"}).status, "OK");
  EXPECT_EQ(commands.Send({"D", "3", ""}).status, "OK");
  // Asks for more than `before`, not exactly one more: the two commands may be delivered as one
  // notification or as two, depending on when the messages are pumped.
  ASSERT_TRUE(RtdClient::PumpUntil([&] { return client.Events().Notifications() > before; }, 10s));
  EXPECT_EQ(client.Events().LastThread(), GetCurrentThreadId());

  std::vector<RefreshedTopic> refreshed;
  ASSERT_EQ(client.Refresh(&refreshed), S_OK);
  std::vector<RefreshedTopic> data;
  for (const auto& r : refreshed) {
    if (r.topicId != kBarrierTopicId) data.push_back(r);
  }
  // Topic 3 had no value, so its "D" leaves NotFound in place, but the topic is still reported as
  // changed.
  EXPECT_EQ(data, (std::vector<RefreshedTopic>{{2, 3.5}, {3, NotFound{}}}));
  ASSERT_EQ(client.Refresh(&refreshed), S_OK);
  EXPECT_TRUE(refreshed.empty());

  EXPECT_EQ(client.Disconnect(2), S_OK);
  EXPECT_EQ(client.Disconnect(1), E_FAIL);  // keepalive
  // Only topic 2 produces an "E"; the refused disconnection of the keepalive topic must not
  // broadcast anything.
  EXPECT_EQ(commands.Barrier(), (std::optional<std::vector<Broadcast>>{{{"T2", "E", ""}}}));

  Terminate();
  const auto shutdown = commands.NextBroadcast(10s);
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_EQ(*shutdown, (Broadcast{"", "SHUTDOWN", "RTD server shutting down"}));
  // The same call that was refused with E_FAIL while the server ran succeeds after termination.
  EXPECT_EQ(client.Disconnect(1), S_OK);
  EXPECT_EQ(client.Events().References(), 1u);  // the server let go of the callback
}

TEST_F(SessionTest, ASecondServerInTheSameProcessCannotBind) {
  Start();
  RtdClient second;
  ASSERT_EQ(second.Activate(), S_OK);
  // An arbitrary start value: finding it unchanged shows that a failed start does not write the
  // result.
  long result = -7;
  EXPECT_EQ(second.Start(&result), E_FAIL);
  EXPECT_EQ(result, -7);
  EXPECT_EQ(second.Terminate(), S_OK);
  ProtocolClient commands(kRtdCommandEndpoint, PubEndpoint());
  EXPECT_EQ(commands.Send({"PING"}).message, "PONG");  // the first one still serves
}

TEST_F(SessionTest, ASecondServerInAnotherProcessCannotBind) {
  Start();
  std::wstring probe = TarvelloPath();
  // Swaps the file name at the end of the path: "C:\t\Tarvello.dll" becomes
  // "C:\t\rtd_client_probe.exe". The path must therefore end in exactly that name.
  probe.replace(probe.size() - std::wstring(L"Tarvello.dll").size(), std::wstring::npos, L"rtd_client_probe.exe");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to its command line, hence a modifiable string; the quotes keep a
  // path with spaces in one piece.
  std::wstring commandLine = L"\"" + probe + L"\"";
  ASSERT_TRUE(CreateProcessW(probe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ombrel::HandleGuard process(pi.hProcess), thread(pi.hThread);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  // A value outside the probe's codes, so a failed GetExitCodeProcess cannot pass for a result.
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 1u) << "0: S_OK, 1: E_FAIL, 2: other, 3: not created";
}

// The router thread never waits for the host: commands are answered while
// the host's thread is busy, their notifications fold into one, and the topic
// they all marked is one column of the refresh.
TEST_F(SessionTest, CommandsAreServedWhileTheHostThreadIsBusy) {
  Start();
  ProtocolClient commands(kRtdCommandEndpoint, PubEndpoint());
  Connection topic;
  ASSERT_EQ(client.Connect(2, {L"T2"}, &topic), S_OK);
  RtdClient::PumpMessages();
  const int before = client.Events().Notifications();
  // Each Send waits for its reply without pumping messages here, so 20 replies show that the
  // commands were served while this thread delivered nothing.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(commands.Send({"D", "T2", ""}).status, "OK") << i;
  EXPECT_EQ(client.Events().Notifications(), before);  // nothing is called on the router thread
  RtdClient::PumpMessages();
  EXPECT_EQ(client.Events().Notifications(), before + 1);
  std::vector<RefreshedTopic> refreshed;
  ASSERT_EQ(client.Refresh(&refreshed), S_OK);
  EXPECT_EQ(refreshed, (std::vector<RefreshedTopic>{{2, NotFound{}}}));
}

// Whatever is neither a number nor text becomes the placeholder, so the shared tables can compare
// COM values with their own type.
TopicValue ToTopicValue(const rtd_client::RtdValue& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::wstring>(&v)) return *s;
  return Placeholder{};
}

// Lets the shared conformance runs drive the COM server. It only refers to the client, which must
// outlive it. The overrides that return a value use EXPECT, because ASSERT can only be used in
// functions returning void.
class ComDriver final : public ServerDriver {
 public:
  explicit ComDriver(RtdClient& client) : m_client(client) {}
  TopicValue Connect(int32_t topicId, const std::vector<std::optional<WString>>& elements) override {
    std::vector<rtd_client::TopicElement> strings;
    for (const auto& e : elements) {
      if (e) {
        strings.emplace_back(*e);
      } else {
        // The number 0 stands for a non-string array entry, as the first element of standard topic
        // 8 requires.
        strings.emplace_back(0L);
      }
    }
    Connection connection;
    EXPECT_EQ(m_client.Connect(topicId, strings, &connection), S_OK);
    EXPECT_TRUE(connection.newValues);
    return ToTopicValue(connection.value);
  }
  std::vector<RefreshedCell> Refresh() override {
    std::vector<RefreshedTopic> refreshed;
    EXPECT_EQ(m_client.Refresh(&refreshed), S_OK);
    std::vector<RefreshedCell> cells;
    for (const auto& r : refreshed) cells.push_back({static_cast<int32_t>(r.topicId), ToTopicValue(r.value)});
    return cells;
  }
  int Notifications() override {
    // A notification is counted only once this thread has pumped it, so pumping first makes the
    // count current.
    RtdClient::PumpMessages();
    return m_client.Events().Notifications();
  }

 private:
  RtdClient& m_client;
};

// The last case sends "SHUTDOWN", but the COM server is still terminated afterwards by TearDown.
TEST_F(SessionTest, ProtocolConformanceThroughCom) {
  Start();
  ProtocolClient commands(kRtdCommandEndpoint, PubEndpoint());
  ComDriver driver(client);
  RunProtocolConformance(driver, commands);
}

TEST_F(SessionTest, CompletionsBeforeTheConnectionThroughCom) {
  Start();
  ProtocolClient commands(kRtdCommandEndpoint, PubEndpoint());
  ComDriver driver(client);
  RunCompletionsBeforeConnection(driver, commands);
}

// After a transport ran, the library's threads may still be executing its
// code: it must never be unloaded again.
TEST_F(SessionTest, TheLibraryStaysLoadedOnceATransportStarted) {
  Start();
  Terminate();
  client.Release();
  // The client's server object was released just above, so S_FALSE here comes from the transport
  // having run, not from that object.
  EXPECT_EQ(kServer->library->CanUnloadNow(), S_FALSE);
  CoFreeUnusedLibraries();
  EXPECT_NE(GetModuleHandleW(L"Tarvello.dll"), nullptr);
}

}  // namespace
}  // namespace ombrel::rtd::testing
