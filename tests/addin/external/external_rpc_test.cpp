// One external call from the cell's side: subscription and request, the
// pending and complete answers, and the ends of calls whose requests could not
// be sent or were lost, and the calls that stay in flight when a peer other
// than their worker leaves the broker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addin/external/external_rpc.h"
#include "addin/external/pending_external_calls.h"
#include "external_road_fixture.h"
#include "tests/test_support/excel_values.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// A TCP connection to the broker's backend that speaks nothing, as a port
// probe does; -1 when it cannot be made.
int BareConnectToBackend() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(55558);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

class ExternalRpc : public test::ExternalRoad {
 protected:
  XLValue Call(const WString& function, const std::vector<const XLOPER12*>& args, const WString& process = {}) {
    return XLValue::Copy(ExternalRPCWrapper(function, process, args));
  }
  static std::optional<CacheEntry> Cached(const WString& topic) { return RTDCache::Instance().Get(topic); }
  static bool Dirtied(const WString& topic) {
    std::lock_guard lock(s_mutex);
    return s_dirty.count(WideToUtf8(topic)) != 0;
  }
  // The headers of every request the worker takes from now on, the first
  // within 20 s and each further one within `gap` of the one before (calls
  // that earlier tests left in flight come too).
  std::vector<std::string> TakeAllRequests(std::chrono::milliseconds gap = 300ms) {
    std::vector<std::string> headers;
    for (std::vector<std::string> r = NextRequest(); !r.empty(); r = NextRequest(gap)) headers.push_back(r.at(0));
    return headers;
  }
  static std::string HeaderOf(const WString& function, const WString& topic) {
    return "CALL|" + WideToUtf8(function) + "|" + WideToUtf8(topic) + "|0";
  }
  void RestartBroker(std::chrono::milliseconds workerWait) {
    m_worker.reset();
    m_broker.reset();
    m_workerWait = workerWait;
    StartBroker();
    ConnectWorker();
  }
  bool LoggedWithin(const std::string& text, std::chrono::milliseconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (m_log.Has(text)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return m_log.Has(text);
  }
};

TEST_F(ExternalRpc, WithoutAsyncSupportTheCallIsNotAvailable) {
  // Switched back right after the call and before any check, so a failing check cannot leave
  // support off for later tests.
  g_async_initialized.store(false);
  const XLValue shown = Call(OMBREL_W("Off"), {});
  g_async_initialized.store(true);
  EXPECT_EQ(shown.ErrorCode(), xlerrNA);
  EXPECT_TRUE(m_subscribed.empty());
  EXPECT_TRUE(NextRequest(200ms).empty());
}

TEST_F(ExternalRpc, ANewCallIsPendingSubscribedAndSentOnceThenAnsweredFromTheCache) {
  const WString add = FreshFunction("Add");
  const XLValue one(1.0), two(2.0);
  const WString topic = TopicOf(add, {one.Oper(), two.Oper()});
  const size_t inFlight = PendingExternalCalls::Instance().InFlight();

  EXPECT_EQ(Call(add, {one.Oper(), two.Oper()}).AsWString(), OMBREL_W("waiting"));  // Excel's xlfRtd value
  EXPECT_EQ(PendingExternalCalls::Instance().InFlight(), inFlight + 1);
  ASSERT_EQ(m_subscribed, std::vector<WString>{topic});
  ASSERT_TRUE(Cached(topic).has_value());
  EXPECT_FALSE(Cached(topic)->complete);
  EXPECT_EQ(NextRequest(), (std::vector<std::string>{"CALL|" + WideToUtf8(add) + "|" + WideToUtf8(topic) + "|2",
                                                     "i:1", "i:2"}));

  // Pending: the subscription is renewed, nothing is sent again.
  EXPECT_EQ(Call(add, {one.Oper(), two.Oper()}).AsWString(), OMBREL_W("waiting"));
  EXPECT_EQ(m_subscribed.size(), 2u);
  EXPECT_TRUE(NextRequest(300ms).empty());

  // The worker's result, broadcast as final, is the cell's value.
  RTDCache::Instance().ProcessBroadcast(WideToUtf8(topic), "F", "i:3");
  EXPECT_EQ(PendingExternalCalls::Instance().InFlight(), inFlight) << "the answered call's record stayed";
  EXPECT_EQ(Call(add, {one.Oper(), two.Oper()}).AsNumber(), 3.0);
  EXPECT_EQ(m_subscribed.size(), 2u);
  EXPECT_TRUE(NextRequest(300ms).empty());
}

TEST_F(ExternalRpc, CompleteResultsAsExcelSeesThem) {
  const struct {
    const char* text;
    XLValue shown;
  } cases[] = {
      {"i:7", XLValue(7.0)},
      {"d:1e-07", XLValue(1e-7)},
      {"b:true", XLValue(true)},
      {"b:false", XLValue(false)},
      {"n:", XLValue(WString())},
      {"s:𝄞", XLValue::FromUtf8("𝄞")},
      {"e:#N/A", XLValue::Error(xlerrNA)},
      {"s:#DIV/0!", XLValue::Error(xlerrDiv0)},
      {"e:#ERROR", XLValue(WString(OMBREL_W("#ERROR")))},  // shorter than "#ERROR:"
      {"s:#ERROR: worker failed", XLValue::Error(xlerrValue)},
      {"m:0,3", XLValue::Error(xlerrValue)},  // a worker's empty matrix
      {"m:1,0", XLValue::Error(xlerrValue)},
      // A number that is not a finite decimal in range is never a silent 0.
      {"d:1e400", XLValue::Error(xlerrValue)},
      {"d:0x10", XLValue::Error(xlerrValue)},
      {"d:nan", XLValue::Error(xlerrValue)},
      {"d:-inf", XLValue::Error(xlerrValue)},
      {"m:1,2\ni:1\ne:#DIV/0!", testing::ArrayOf(1, 2, {XLValue(1.0), XLValue::Error(xlerrDiv0)})},
      {"m:2,3\nb:true\nb:false\ns:x\nd:2.5\nn:\nd:1e400",
       testing::ArrayOf(2, 3, {XLValue(true), XLValue(false), XLValue(WString(OMBREL_W("x"))), XLValue(2.5),
                               XLValue(WString()), XLValue::Error(xlerrValue)})},
  };
  const WString f = FreshFunction("Result");
  double n = 0;
  // The call waits, its worker's result arrives, and the next calculation shows it.
  const auto answered = [&](const XLValue& arg, const char* text) {
    EXPECT_EQ(Call(f, {arg.Oper()}).AsWString(), OMBREL_W("waiting"));
    EXPECT_FALSE(NextRequest().empty());
    RTDCache::Instance().ProcessBroadcast(WideToUtf8(TopicOf(f, {arg.Oper()})), "F", text);
    return Call(f, {arg.Oper()});
  };
  for (const auto& c : cases) {
    const XLValue arg(++n);
    EXPECT_TRUE(testing::SameXLValue(answered(arg, c.text), c.shown)) << c.text;
  }
  const XLValue arg(++n);
  EXPECT_TRUE(testing::SameXLValue(answered(arg, "m:2,3\ni:1\ne:#DIV/0!\nb:false\ns:x\nb:true\nd:-2.5"),
                                   testing::ArrayOf(2, 3,
                                                    {XLValue(1.0), XLValue::Error(xlerrDiv0), XLValue(false),
                                                     XLValue(WString(OMBREL_W("x"))), XLValue(true), XLValue(-2.5)})));
  EXPECT_EQ(m_subscribed.size(), static_cast<size_t>(n)) << "a complete value subscribes nothing";
  EXPECT_TRUE(NextRequest(200ms).empty());
}

// F(A) and F(B) share a topic's hash: the second is a call of its own, with a
// request and a topic of its own, and each cell gets its own result.
TEST_F(ExternalRpc, CallsWhoseKeysHashAlikeKeepTheirOwnResults) {
  RTDCache::Instance().ProcessBroadcast({}, "CLEAR", {});  // F's topics from an earlier round
  const WString f = OMBREL_W("F");
  const XLValue a(WString(OMBREL_W("fsc4ehy1xqugi"))), b(WString(OMBREL_W("vxcenj4ql0sgl")));
  ASSERT_EQ(TopicOf(f, {a.Oper()}), TopicOf(f, {b.Oper()})) << "the fixture's texts no longer collide";
  std::vector<std::string> topics;
  for (const XLValue* text : {&a, &b}) {
    EXPECT_EQ(Call(f, {text->Oper()}).AsWString(), OMBREL_W("waiting"));
    const std::vector<std::string> request = NextRequest();
    ASSERT_EQ(request.size(), 2u) << "no request for the second call";
    EXPECT_EQ(request[1], "s:" + WideToUtf8(text->AsWString()));
    const std::string header = request[0];
    const size_t start = header.find('|', 5) + 1;
    topics.push_back(header.substr(start, header.rfind('|') - start));
  }
  EXPECT_EQ(topics[0], WideToUtf8(TopicOf(f, {a.Oper()})));
  EXPECT_NE(topics[1], topics[0]);
  EXPECT_EQ(topics[1].substr(0, topics[1].find('#')), topics[0].substr(0, topics[0].find('#')))
      << "the topic keeps its form";
  EXPECT_EQ(m_subscribed, (std::vector<WString>{Utf8ToWide(topics[0]), Utf8ToWide(topics[1])}));

  RTDCache::Instance().ProcessBroadcast(topics[1], "F", "s:of B");
  RTDCache::Instance().ProcessBroadcast(topics[0], "F", "s:of A");
  EXPECT_TRUE(testing::SameXLValue(Call(f, {a.Oper()}), XLValue(WString(OMBREL_W("of A")))));
  EXPECT_TRUE(testing::SameXLValue(Call(f, {b.Oper()}), XLValue(WString(OMBREL_W("of B")))));
  EXPECT_TRUE(NextRequest(200ms).empty());
}

// F(A)'s result comes after its placeholder went (a clear, or its cell going
// away): it is nobody's, and F(B), whose topic agrees, sends and waits for its own.
TEST_F(ExternalRpc, AResultWhosePlaceholderWentIsNotAnotherCallsValue) {
  const WString f = OMBREL_W("F");
  const XLValue a(WString(OMBREL_W("fsc4ehy1xqugi"))), b(WString(OMBREL_W("vxcenj4ql0sgl")));
  const std::string topic = WideToUtf8(TopicOf(f, {a.Oper()}));
  ASSERT_EQ(TopicOf(f, {b.Oper()}), Utf8ToWide(topic)) << "the fixture's texts no longer collide";
  for (const char* end : {"CLEAR", "E"}) {
    SCOPED_TRACE(end);
    RTDCache::Instance().ProcessBroadcast({}, "CLEAR", {});  // F's topics from an earlier round
    EXPECT_EQ(Call(f, {a.Oper()}).AsWString(), OMBREL_W("waiting"));
    ASSERT_EQ(NextRequest().at(1), "s:" + WideToUtf8(a.AsWString()));
    RTDCache::Instance().ProcessBroadcast(std::string(end) == "E" ? topic : "*", end, {});
    RTDCache::Instance().ProcessBroadcast(topic, "F", "s:of A");

    EXPECT_EQ(Call(f, {b.Oper()}).AsWString(), OMBREL_W("waiting"));
    const std::vector<std::string> request = NextRequest();
    ASSERT_EQ(request.size(), 2u) << "B was answered without a request";
    EXPECT_EQ(request[0], "CALL|F|" + topic + "|1");
    EXPECT_EQ(request[1], "s:" + WideToUtf8(b.AsWString()));
    RTDCache::Instance().ProcessBroadcast(topic, "F", "s:of B");
    EXPECT_TRUE(testing::SameXLValue(Call(f, {b.Oper()}), XLValue(WString(OMBREL_W("of B")))));
  }
  EXPECT_TRUE(NextRequest(200ms).empty());
}

TEST_F(ExternalRpc, AnArgumentThatCannotBeCarriedFailsTheCallWithNothingCachedOrSent) {
  const WString f = FreshFunction("Lines");
  // Cells of a matrix are separated by line breaks, so a cell that contains one cannot be carried.
  const XLValue grid = XLValue::FromCellGrid({{WString(OMBREL_W("one\ntwo"))}});
  EXPECT_EQ(Call(f, {grid.Oper()}).ErrorCode(), xlerrValue);
  EXPECT_FALSE(Cached(TopicOf(f, {grid.Oper()})).has_value());
  EXPECT_TRUE(m_subscribed.empty());
  EXPECT_TRUE(NextRequest(200ms).empty());
}

TEST_F(ExternalRpc, AnUnsentRequestShowsItsErrorOnceAndALaterCalculationSendsAgain) {
  const WString f = FreshFunction("Unsent");
  const WString topic = TopicOf(f, {});
  ZmqXRpcClient::Instance().Shutdown();  // nothing can be sent
  // The call that could not be sent shows #N/A at once, while the cache keeps the error text as a
  // complete result for the next calculation.
  EXPECT_EQ(Call(f, {}, OMBREL_W("py")).ErrorCode(), xlerrNA);
  ASSERT_TRUE(Cached(topic).has_value());
  EXPECT_TRUE(Cached(topic)->complete);
  EXPECT_EQ(std::get<WString>(Cached(topic)->value), OMBREL_W("#ERROR: Process 'py' not available"));
  EXPECT_TRUE(WaitForDirty(topic));  // Excel is told, and calculates the cell again

  // The cached text begins with "#ERROR:", which shows as #VALUE!. Reading it removes the entry,
  // so the calculation after that is a new call and is sent again.
  EXPECT_EQ(Call(f, {}, OMBREL_W("py")).ErrorCode(), xlerrValue);  // shown once
  EXPECT_FALSE(Cached(topic).has_value());                          // and forgotten

  ZmqXRpcClient::Instance().Start();
  EXPECT_EQ(Call(f, {}, OMBREL_W("py")).AsWString(), OMBREL_W("waiting"));
  EXPECT_EQ(NextRequest().at(0), "CALL|" + WideToUtf8(f) + "|" + WideToUtf8(topic) + "|0");
  EXPECT_FALSE(Cached(topic)->complete);
}

TEST_F(ExternalRpc, ASocketDroppedAfterATimeOutEndsTheCallsItStillHeld) {
  m_worker.reset();
  m_broker->Stop();  // no broker: requests queue in the client's socket
  const WString f = FreshFunction("Queued");
  // Equal to the argument of the loop's first round, so firstTopic belongs to the request that has
  // waited longest.
  const XLValue first(0.0);
  const WString firstTopic = TopicOf(f, {first.Oper()});
  int calls = 0;
  XLValue shown;
  // Every round has a new argument and so a new request, which nobody takes. The bound keeps the
  // test finite if no send ever times out.
  for (; calls < 5000; ++calls) {
    const XLValue arg(static_cast<double>(calls));
    shown = Call(f, {arg.Oper()}, OMBREL_W("slow"));
    if (shown.IsError()) break;  // the call whose send timed out
  }
  ASSERT_LT(calls, 5000);
  // ZeroMQ queues 1000 messages by default before a send has to wait, so an earlier error would
  // mean that something else went wrong.
  EXPECT_GE(calls, 1000);
  EXPECT_EQ(shown.ErrorCode(), xlerrNA);
  // The first call went down with the socket: it ends instead of waiting forever.
  ASSERT_TRUE(Cached(firstTopic).has_value());
  EXPECT_TRUE(Cached(firstTopic)->complete);
  EXPECT_EQ(std::get<WString>(Cached(firstTopic)->value), OMBREL_W("#ERROR: Process 'slow' not available"));
  EXPECT_TRUE(WaitForDirty(firstTopic));
  EXPECT_EQ(Call(f, {first.Oper()}, OMBREL_W("slow")).ErrorCode(), xlerrValue);
}

TEST_F(ExternalRpc, TheOnlyWorkersCallsWaitAtTheBrokerAndTheNextWorkerTakesEachOnce) {
  const WString f = FreshFunction("Lost");
  const WString topic = TopicOf(f, {});
  Call(f, {});
  ASSERT_FALSE(NextRequest().empty());  // the worker has it
  m_worker.reset();                     // and goes away with it
  ASSERT_TRUE(LoggedWithin("call(s) in flight sent again, to wait at the broker for a worker", 20s));
  EXPECT_FALSE(Cached(topic)->complete);  // nothing is shown meanwhile
  EXPECT_FALSE(Dirtied(topic));
  EXPECT_EQ(Call(f, {}).AsWString(), OMBREL_W("waiting"));  // and a recalculation sends nothing

  ConnectWorker();
  const std::vector<std::string> taken = TakeAllRequests();
  EXPECT_EQ(std::count(taken.begin(), taken.end(), HeaderOf(f, topic)), 1) << "the next worker takes the call once";
  EXPECT_FALSE(Cached(topic)->complete);
  RTDCache::Instance().ProcessBroadcast(WideToUtf8(topic), "F", "i:4");
  EXPECT_EQ(Call(f, {}).AsNumber(), 4.0);
}

TEST_F(ExternalRpc, CallsHeldByAHealthyWorkerOutliveAProbeAndASecondWorkerThatLeave) {
  // Calls of two process names, which travel on sockets of their own.
  const WString f = FreshFunction("Slow");
  const WString g = FreshFunction("Slow");
  const WString fTopic = TopicOf(f, {});
  const WString gTopic = TopicOf(g, {});
  Call(f, {});
  Call(g, {}, OMBREL_W("py"));
  const std::vector<std::vector<std::string>> held = {NextRoutedRequest(), NextRoutedRequest()};
  ASSERT_FALSE(held[0].empty());  // the healthy worker computes both
  ASSERT_FALSE(held[1].empty());
  ASSERT_NE(held[0].front(), held[1].front());
  ASSERT_TRUE(LoggedWithin("A worker joined the broker's backend; 1 worker(s)", 20s));

  // A port probe connects and closes: it never was a worker.
  const int probe = BareConnectToBackend();
  ASSERT_GE(probe, 0);
  close(probe);
  // A second worker joins and goes: whatever it held is sent again, each call
  // on its own socket, and the only worker left takes each once.
  {
    zmq::socket_t second(m_context, zmq::socket_type::dealer);
    second.set(zmq::sockopt::linger, 0);
    second.connect(kBrokerBackendEndpoint);
    ASSERT_TRUE(LoggedWithin("A worker joined the broker's backend; 2 worker(s)", 20s));
  }
  // (Calls that earlier tests left in flight come again too.)
  std::vector<std::vector<std::string>> again;
  for (std::vector<std::string> r; !(r = NextRoutedRequest(again.empty() ? 20s : 300ms)).empty();) again.push_back(r);
  for (const std::vector<std::string>& request : held) {
    EXPECT_EQ(std::count(again.begin(), again.end(), request), 1) << request.at(1);
  }
  EXPECT_TRUE(m_log.Has("A worker left the broker's backend; 1 worker(s) left"));
  for (const WString& topic : {fTopic, gTopic}) {
    EXPECT_FALSE(Cached(topic)->complete);
    EXPECT_FALSE(Dirtied(topic));
  }

  // The healthy worker's answers are the cells' values.
  RTDCache::Instance().ProcessBroadcast(WideToUtf8(fTopic), "F", "i:7");
  RTDCache::Instance().ProcessBroadcast(WideToUtf8(gTopic), "F", "i:8");
  EXPECT_EQ(Call(f, {}).AsNumber(), 7.0);
  EXPECT_EQ(Call(g, {}, OMBREL_W("py")).AsNumber(), 8.0);
}

// A probe that stays connected is no worker: the last worker's calls wait at
// the broker, and show their error once the wait is over.
TEST_F(ExternalRpc, ALastWorkersCallsWaitForAWorkerThoughAProbeIsConnectedAndFailOnceAfterTheWait) {
  RestartBroker(1s);
  ASSERT_TRUE(LoggedWithin("A worker joined the broker's backend; 1 worker(s)", 20s));
  const int probe = BareConnectToBackend();
  ASSERT_GE(probe, 0);
  const WString f = FreshFunction("Orphan");
  const WString topic = TopicOf(f, {});
  Call(f, {});
  ASSERT_FALSE(NextRequest().empty());
  m_worker.reset();
  EXPECT_TRUE(WaitForDirty(topic));
  EXPECT_EQ(std::get<WString>(Cached(topic)->value), OMBREL_W("#ERROR: Process '' not available"));
  EXPECT_TRUE(m_log.Has("[ExternalRPC] Call of " + WideToUtf8(f) +
                        " not sent: no worker connected to the broker within 1 s"));
  EXPECT_EQ(Call(f, {}).ErrorCode(), xlerrValue);  // once

  ConnectWorker();  // the next calculation sends it again
  EXPECT_EQ(Call(f, {}).AsWString(), OMBREL_W("waiting"));
  EXPECT_EQ(NextRequest().at(0), "CALL|" + WideToUtf8(f) + "|" + WideToUtf8(topic) + "|0");
  close(probe);
}

// A call that ends every worker it reaches: sent again once when its first
// worker goes, it is not sent a third time when the second goes too. A call
// sent between the two losses is no such call and waits for the next worker.
TEST_F(ExternalRpc, ACallLostWithTwoWorkersIsNotSentAThirdTime) {
  ASSERT_TRUE(LoggedWithin("A worker joined the broker's backend; 1 worker(s)", 20s));
  const WString poison = FreshFunction("Exit");
  const WString other = FreshFunction("Add");
  const WString poisonTopic = TopicOf(poison, {});
  const WString otherTopic = TopicOf(other, {});
  const std::string poisonHeader = HeaderOf(poison, poisonTopic);
  const std::string otherHeader = HeaderOf(other, otherTopic);
  Call(poison, {});
  ASSERT_EQ(NextRequest().at(0), poisonHeader);
  auto second = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::dealer);
  second->set(zmq::sockopt::linger, 0);
  second->connect(kBrokerBackendEndpoint);
  ASSERT_TRUE(LoggedWithin("A worker joined the broker's backend; 2 worker(s)", 20s));

  m_worker.reset();  // the first worker ends
  std::swap(m_worker, second);
  std::vector<std::string> headers = TakeAllRequests();
  EXPECT_EQ(std::count(headers.begin(), headers.end(), poisonHeader), 1);  // sent again, to the worker left
  Call(other, {});
  EXPECT_EQ(NextRequest().at(0), otherHeader);

  m_worker.reset();  // and the second
  ASSERT_TRUE(WaitForDirty(poisonTopic));
  EXPECT_EQ(std::get<WString>(Cached(poisonTopic)->value), OMBREL_W("#ERROR: Process '' not available"));
  EXPECT_TRUE(LoggedWithin("[ExternalRPC] Call of " + WideToUtf8(poison) + " lost with a second worker: not sent again",
                           20s));
  EXPECT_FALSE(Cached(otherTopic)->complete);
  EXPECT_FALSE(Dirtied(otherTopic));

  ConnectWorker();
  headers = TakeAllRequests(500ms);
  EXPECT_EQ(std::count(headers.begin(), headers.end(), poisonHeader), 0) << "sent a third time";
  EXPECT_EQ(std::count(headers.begin(), headers.end(), otherHeader), 1);
  // The error is shown once; the next calculation sends the call again.
  EXPECT_EQ(Call(poison, {}).ErrorCode(), xlerrValue);
  EXPECT_EQ(Call(poison, {}).AsWString(), OMBREL_W("waiting"));
  EXPECT_EQ(NextRequest().at(0), poisonHeader);
}

// While a call's request is out, a clear or Excel letting go of its topic
// takes its entry: the call's next calculation subscribes again and waits for
// that request's result, and sends no second one (but a call that loses its
// entry twice does, and so does another call whose topic agrees).
TEST_F(ExternalRpc, ACallWhoseEntryWentWhileItsRequestIsOutSendsNoSecondRequest) {
  for (const char* how : {"E", "CLEAR"}) {
    const WString f = FreshFunction("Gone");
    const WString topic = TopicOf(f, {});
    Call(f, {});
    ASSERT_FALSE(NextRequest().empty()) << how;
    RTDCache::Instance().ProcessBroadcast(WideToUtf8(topic), how, {});
    ASSERT_FALSE(Cached(topic).has_value()) << how;
    const size_t subscribed = m_subscribed.size();
    EXPECT_EQ(Call(f, {}).AsWString(), OMBREL_W("waiting")) << how;
    EXPECT_EQ(m_subscribed.size(), subscribed + 1) << how;
    EXPECT_TRUE(NextRequest(300ms).empty()) << how << ": a second request";
    RTDCache::Instance().ProcessBroadcast(WideToUtf8(topic), "F", "i:5");
    EXPECT_EQ(Call(f, {}).AsNumber(), 5.0) << how;
  }

  const WString f = FreshFunction("TwiceGone");
  const WString topic = TopicOf(f, {});
  Call(f, {});
  ASSERT_FALSE(NextRequest().empty());
  for (int i = 0; i < 2; ++i) {
    RTDCache::Instance().ProcessBroadcast(WideToUtf8(topic), "E", {});
    Call(f, {});
  }
  EXPECT_EQ(NextRequest().at(0), HeaderOf(f, topic));

  // Another call whose topic agrees (its key hashes alike) is no such call: it
  // sends its own request.
  RTDCache::Instance().ProcessBroadcast({}, "CLEAR", {});  // F's topics from an earlier test
  const WString hashed = OMBREL_W("F");
  const XLValue a(WString(OMBREL_W("fsc4ehy1xqugi"))), b(WString(OMBREL_W("vxcenj4ql0sgl")));
  const WString shared = TopicOf(hashed, {a.Oper()});
  ASSERT_EQ(TopicOf(hashed, {b.Oper()}), shared) << "the fixture's texts no longer collide";
  Call(hashed, {a.Oper()});
  ASSERT_EQ(NextRequest().at(1), "s:" + WideToUtf8(a.AsWString()));
  RTDCache::Instance().ProcessBroadcast(WideToUtf8(shared), "E", {});
  EXPECT_EQ(Call(hashed, {b.Oper()}).AsWString(), OMBREL_W("waiting"));
  const std::vector<std::string> own = NextRequest();
  ASSERT_EQ(own.size(), 2u) << "the other call sent nothing";
  EXPECT_EQ(own[1], "s:" + WideToUtf8(b.AsWString()));

  // A result that came while the entry was gone leaves no call waiting for nothing.
  const WString g = FreshFunction("Passed");
  const WString gTopic = TopicOf(g, {});
  Call(g, {});
  ASSERT_FALSE(NextRequest().empty());
  RTDCache::Instance().ProcessBroadcast(WideToUtf8(gTopic), "E", {});
  RTDCache::Instance().ProcessBroadcast(WideToUtf8(gTopic), "F", "i:6");
  const XLValue shown = Call(g, {});
  EXPECT_TRUE(shown.IsNumber() ? shown.AsNumber() == 6.0 : !NextRequest().empty())
      << "neither its value nor a new request";
}

}  // namespace
}  // namespace ombrel
