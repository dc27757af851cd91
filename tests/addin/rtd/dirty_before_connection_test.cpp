// The add-in's command client against the real server core: a "D" for a topic
// Excel has not connected is taken at once (no retries), and reaches the
// topic when it connects later; a topic that never connects costs one "D".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "addin/rtd/zmq_rtd_client.h"
#include "common/text_conversion.h"
#include "rtd_server/core/rtd_server_core.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

struct CountingNotifier final : rtd::UpdateNotifier {
  void Notify() override { ++count; }
  std::atomic<int> count{0};
};

class Outcomes {
 public:
  ZmqRtdClient::DirtyObserver Observer() {
    return [this](const std::string& topic, bool ok) {
      std::lock_guard lock(m_mutex);
      m_results[topic].push_back(ok);
      m_changed.notify_all();
    };
  }
  std::vector<bool> Wait(const std::string& topic) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, 20s, [&] { return m_results.count(topic) != 0; });
    return m_results[topic];
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::string, std::vector<bool>> m_results;
};

TEST(DirtyBeforeConnection, IsTakenOnceAndReachesTheTopicWhenItConnects) {
  auto notifier = std::make_shared<CountingNotifier>();
  rtd::RtdServerCore core;
  ASSERT_TRUE(core.StartTransport(notifier, "tcp://127.0.0.1:*", "tcp://127.0.0.1:*"));
  RtdClientTimings timings;
  timings.retryFor = 2s;  // a retried "D" would give up well within the wait below
  ZmqRtdClient client(core.Transport()->RouterEndpoint(), timings);
  Outcomes outcomes;
  client.SetDirtyObserver(outcomes.Observer());

  ASSERT_TRUE(client.SendDirtyComplete("feedbeef:late#1"));
  ASSERT_TRUE(client.SendDirtyComplete("feedbeef:never#2"));  // its cell took the cached value
  EXPECT_EQ(outcomes.Wait("feedbeef:late#1"), std::vector<bool>{true});
  EXPECT_EQ(outcomes.Wait("feedbeef:never#2"), std::vector<bool>{true});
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
