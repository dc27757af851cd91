// ZmqRtdClient against a test ROUTER: what counts as "OK", late replies,
// "Topic not found" retried, a server that is absent or comes late, shutdown;
// and against the real server core: a "D" that comes before the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "addin/rtd/zmq_rtd_client.h"
#include "common/text_conversion.h"
#include "rtd_server/core/rtd_server_core.h"
#include "test_router.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using test::RouterReply;
using test::TestRouter;

// Short enough for failures to show quickly. The delay between retries may grow from 5 to 100 ms,
// so many attempts fit into the 3 seconds.
RtdClientTimings Quick() {
  RtdClientTimings t;
  t.sendTimeout = 300ms;
  t.replyTimeout = 300ms;
  t.retryFor = 3s;
  t.firstRetryDelay = 5ms;
  t.maxRetryDelay = 100ms;
  return t;
}

// Collects the outcomes of "D" commands.
class Outcomes {
 public:
  // The returned function points back to this object. In the tests it is declared after the client
  // and so destroyed first, which is why each test shuts the client down before it ends.
  ZmqRtdClient::DirtyObserver Observer() {
    return [this](const std::string& topic, bool ok) {
      std::lock_guard lock(m_mutex);
      m_results[topic].push_back(ok);
      m_changed.notify_all();
    };
  }
  // Gives the first outcome of the topic, or nothing on timeout. Nothing equals neither true nor
  // false, so a missing outcome fails either expectation.
  std::optional<bool> Wait(const std::string& topic, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return m_results.count(topic) != 0; })) return std::nullopt;
    return m_results[topic].front();
  }
  // Counts outcomes and not topics, so a topic reported twice is noticed.
  size_t Count() {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& [topic, results] : m_results) n += results.size();
    return n;
  }
  bool Has(const std::string& topic) {
    std::lock_guard lock(m_mutex);
    return m_results.count(topic) != 0;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::string, std::vector<bool>> m_results;
};

TEST(ZmqRtdClient, OnlyAnExactOkIsSuccess) {
  TestRouter router("tcp://127.0.0.1:*", [](const std::vector<std::string>& frames) -> std::optional<RouterReply> {
    // The second frame of the command comes back as the status, so each command below chooses its
    // own answer. The message is the same throughout and must not matter.
    return RouterReply{frames.at(1), "whatever"};
  });
  ZmqRtdClient client(router.Endpoint(), Quick());
  EXPECT_TRUE(client.SendCommand({"PING", "OK"}));
  EXPECT_FALSE(client.SendCommand({"PING", "ok"}));
  EXPECT_FALSE(client.SendCommand({"PING", "OKAY"}));
  EXPECT_FALSE(client.SendCommand({"PING", "ERROR"}));
  EXPECT_FALSE(client.SendCommand({"PING", ""}));
  // "D" carries the topic and an empty frame.
  router.SetPolicy({});
  // The empty policy set above answers with a default reply, whose status is OK.
  Outcomes outcomes;
  client.SetDirtyObserver(outcomes.Observer());
  ASSERT_TRUE(client.SendDirtyComplete("abcd1234:f#01"));
  EXPECT_EQ(outcomes.Wait("abcd1234:f#01"), true);
  // The router records a command before it answers, so once the outcome is known the record is
  // complete.
  EXPECT_EQ(router.Commands().back(), (std::vector<std::string>{"D", "abcd1234:f#01", ""}));
  client.Shutdown();
}

TEST(ZmqRtdClient, ALateReplyIsNeverTakenForTheNextCommandsReply) {
  std::atomic<int> seen{0};
  TestRouter router("tcp://127.0.0.1:*", [&seen](const std::vector<std::string>&) -> std::optional<RouterReply> {
    // The first reply comes half a second after the client gave up on it,
    // while the second command waits for its own.
    if (seen++ == 0) return RouterReply{"OK", "", 1500ms};
    return RouterReply{"ERROR", "refused"};
  });
  RtdClientTimings timings = Quick();
  // The router sleeps until 1500 ms while the client gives up at 1000 ms. The second command is
  // therefore sent into that sleep, and the late "OK" and its own "ERROR" both arrive at about
  // 1500 ms, well before its limit at 2000 ms.
  timings.replyTimeout = 1000ms;
  ZmqRtdClient client(router.Endpoint(), timings);
  EXPECT_FALSE(client.SendCommand({"PING", "first"}));   // timed out
  EXPECT_FALSE(client.SendCommand({"PING", "second"}));  // its own answer, not the late "OK"
  EXPECT_TRUE(router.WaitForCommands(2));
  router.SetPolicy({});
  EXPECT_TRUE(client.SendCommand({"PING", "third"}));
  client.Shutdown();
}

TEST(ZmqRtdClient, TopicNotFoundIsRetriedForABoundedTime) {
  // Written on the router's thread and read by the test, hence the mutex. Both are declared before
  // the router, so they outlive its thread.
  std::map<std::string, int> asked;
  std::mutex mutex;
  TestRouter router("tcp://127.0.0.1:*", [&](const std::vector<std::string>& frames) -> std::optional<RouterReply> {
    std::lock_guard lock(mutex);
    const std::string& topic = frames.at(1);
    // "late" is connected after three tries; "never" never.
    if (asked[topic]++ < 3 || topic == "never") return RouterReply{"ERROR", "Topic not found: " + topic};
    return RouterReply{};
  });
  ZmqRtdClient client(router.Endpoint(), Quick());
  Outcomes outcomes;
  client.SetDirtyObserver(outcomes.Observer());
  ASSERT_TRUE(client.SendDirtyComplete("late"));
  ASSERT_TRUE(client.SendDirtyComplete("never"));
  EXPECT_EQ(outcomes.Wait("late"), true);
  EXPECT_EQ(outcomes.Wait("never"), false);
  std::lock_guard lock(mutex);
  // The first three attempts find 0, 1 and 2 and are refused; the fourth finds 3 and is accepted,
  // and nothing is sent after that.
  EXPECT_EQ(asked["late"], 4);
  // Only a lower bound, because the number of attempts that fit into the retry time depends on the
  // machine.
  EXPECT_GE(asked["never"], 3);
  client.Shutdown();
}

// Binds to a port the system chooses and releases it on return, so the address is one where nobody
// listens for the moment.
std::string FreeEndpoint() {
  TestRouter probe;
  return probe.Endpoint();
}

TEST(ZmqRtdClient, AServerThatComesLateStillGetsTheDirtyCommand) {
  const std::string endpoint = FreeEndpoint();
  ZmqRtdClient client(endpoint, Quick());
  Outcomes outcomes;
  client.SetDirtyObserver(outcomes.Observer());
  ASSERT_TRUE(client.SendDirtyComplete("topic"));
  // The caller was not held for the server's answer.
  EXPECT_FALSE(outcomes.Has("topic"));
  // Longer than the 300 ms timeouts, so the first attempt has failed before the server appears,
  // yet well within the 3 seconds of retrying.
  std::this_thread::sleep_for(500ms);
  TestRouter router(endpoint);
  EXPECT_EQ(outcomes.Wait("topic"), true);
  client.Shutdown();
}

TEST(ZmqRtdClient, WithoutAServerCommandsFailAfterTheirRetries) {
  ZmqRtdClient client(FreeEndpoint(), Quick());
  Outcomes outcomes;
  client.SetDirtyObserver(outcomes.Observer());
  ASSERT_TRUE(client.SendDirtyComplete("nobody"));
  // The command was accepted for sending, so its failure reaches the caller through the observer
  // alone.
  EXPECT_EQ(outcomes.Wait("nobody"), false);
  EXPECT_FALSE(client.SendCommand({"PING"}));
  client.Shutdown();
}

TEST(ZmqRtdClient, ManyTopicsInFlightAreAllAnswered) {
  TestRouter router;
  ZmqRtdClient client(router.Endpoint(), Quick());
  Outcomes outcomes;
  client.SetDirtyObserver(outcomes.Observer());
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(client.SendDirtyComplete("topic" + std::to_string(i)));
  // Waiting by name makes the order of the answers irrelevant.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(outcomes.Wait("topic" + std::to_string(i)), true) << i;
  // Together with the loop above this means exactly one outcome for each topic.
  EXPECT_EQ(outcomes.Count(), 500u);
  client.Shutdown();
}

TEST(ZmqRtdClient, ShutdownFailsWhatWaitsAndStartAcceptsAgain) {
  const std::string endpoint = FreeEndpoint();
  RtdClientTimings slow = Quick();
  // With the usual 300 ms the waiting command could fail by itself; a long limit leaves the
  // shutdown as the likely cause.
  slow.replyTimeout = 10s;
  ZmqRtdClient client(endpoint, slow);
  auto waiting = std::async(std::launch::async, [&client] { return client.SendCommand({"PING"}); });
  // Gives the other thread time to be inside SendCommand when the shutdown comes.
  std::this_thread::sleep_for(200ms);
  client.Shutdown();
  EXPECT_FALSE(waiting.get());
  // After a shutdown the command is refused at once, and no outcome follows.
  EXPECT_FALSE(client.SendDirtyComplete("after"));
  client.Start();
  // Nobody listened on this address until now, so the success also shows that the restarted client
  // makes a working connection.
  TestRouter router(endpoint);
  EXPECT_TRUE(client.SendCommand({"PING"}));
  client.Shutdown();
}

struct CountingNotifier final : rtd::UpdateNotifier {
  void Notify() override { ++count; }
  std::atomic<int> count{0};
};

// Against the real server core: a "D" for a topic Excel has not connected is
// taken at once, not retried, and reaches the topic when it connects; one for
// a topic that never connects (its cell took the cached value) costs one "D".
TEST(ZmqRtdClient, ADirtyBeforeTheConnectionIsTakenOnceAndReachesTheTopic) {
  auto notifier = std::make_shared<CountingNotifier>();
  rtd::RtdServerCore core;
  ASSERT_TRUE(core.StartTransport(notifier, "tcp://127.0.0.1:*", "tcp://127.0.0.1:*"));
  ZmqRtdClient client(core.Transport()->RouterEndpoint(), Quick());
  Outcomes outcomes;
  client.SetDirtyObserver(outcomes.Observer());

  ASSERT_TRUE(client.SendDirtyComplete("feedbeef:late#1"));
  ASSERT_TRUE(client.SendDirtyComplete("feedbeef:never#2"));
  EXPECT_EQ(outcomes.Wait("feedbeef:late#1"), true);
  EXPECT_EQ(outcomes.Wait("feedbeef:never#2"), true);
  EXPECT_EQ(outcomes.Count(), 2u);
  EXPECT_EQ(core.State()->table.PendingCount(), 2u);
  EXPECT_EQ(notifier->count.load(), 0);

  core.Connect(7, {Utf8ToWide("feedbeef:late#1")});
  EXPECT_EQ(notifier->count.load(), 1);
  std::vector<rtd::TopicId> refreshed;
  core.Refresh([&](const std::vector<rtd::DirtyTopic>& dirty) {
    for (const auto& d : dirty) refreshed.push_back(d.topicId);
    return true;
  });
  EXPECT_EQ(refreshed, std::vector<rtd::TopicId>{7});
  EXPECT_EQ(core.State()->table.PendingCount(), 1u);
  client.Shutdown();
  core.Terminate();
}

}  // namespace
}  // namespace ombrel
