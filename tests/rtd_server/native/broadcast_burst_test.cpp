// A burst of final values on the broadcast channel reaches a subscriber that
// keeps reading, even one slower than the server, whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/rtd_endpoints.h"
#include "common/text_conversion.h"
#include "rtd_server/core/rtd_server_core.h"
#include "zmq.hpp"
#include "tests/test_support/zmq_message.h"

namespace ombrel::rtd {
namespace {

using namespace std::chrono_literals;

constexpr int kBurst = 20000;

struct CountingNotifier final : UpdateNotifier {
  void Notify() override { ++count; }
  std::atomic<int> count{0};
};

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A subscriber set up as the add-in sets up its own, read on a thread of its
// own until destroyed; it takes a pause of 1 ms after every 5 broadcasts, as a
// busy listener does, so it reads more slowly than the server sends.
class AddinSubscriber {
 public:
  explicit AddinSubscriber(const std::string& endpoint) : m_sub(m_context, zmq::socket_type::sub) {
    m_sub.set(zmq::sockopt::linger, 0);
    m_sub.set(zmq::sockopt::rcvtimeo, 100);
    m_sub.set(zmq::sockopt::rcvbuf, 4 * 1024 * 1024);
    m_sub.set(zmq::sockopt::rcvhwm, 2000);
    m_sub.set(zmq::sockopt::subscribe, "");
    m_sub.connect(endpoint);
    m_thread = std::thread([this] { Read(); });
  }
  ~AddinSubscriber() {
    m_stop.store(true);
    m_thread.join();
  }
  // Final values received, by topic, in arrival order.
  std::vector<std::pair<std::string, std::string>> Finals() {
    std::lock_guard lock(m_mutex);
    return m_finals;
  }
  size_t Count() {
    std::lock_guard lock(m_mutex);
    return m_finals.size();
  }

 private:
  void Read() {
    std::vector<std::string> parts;
    zmq::message_t msg;
    while (!m_stop.load()) {
      parts.clear();
      do {
        if (!m_sub.recv(msg)) break;
        parts.emplace_back(msg.to_string());
      } while (msg.more());
      if (parts.size() == 3 && parts[1] == "F") {
        std::lock_guard lock(m_mutex);
        m_finals.emplace_back(parts[0], parts[2]);
        if (m_finals.size() % 5 == 0) std::this_thread::sleep_for(1ms);
      }
    }
  }
  zmq::context_t m_context{1};
  zmq::socket_t m_sub;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_finals;
  std::thread m_thread;
};

std::string BurstTopic(int i) { return "burst-" + std::to_string(i); }

// The server's default broadcast endpoint, under a private local data folder.
class DefaultIpcEndpoint {
 public:
  DefaultIpcEndpoint()
      : m_folder(std::filesystem::temp_directory_path() / ("ombrel_burst_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(m_folder);
    ::setenv("OMBREL_LOCALAPPDATA", m_folder.c_str(), 1);
    ::unsetenv(kRtdPubEndpointVariable);
    m_endpoint = RtdBroadcastEndpoint();
  }
  ~DefaultIpcEndpoint() {
    ::unsetenv("OMBREL_LOCALAPPDATA");
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
  }
  const std::string& Endpoint() const { return m_endpoint; }

 private:
  std::filesystem::path m_folder;
  std::string m_endpoint;
};

// One "BC" command with `count` pairs, topic i completed with "s:<i>".
std::vector<std::string> BulkComplete(int count) {
  std::vector<std::string> frames = {"BC", std::to_string(count)};
  for (int i = 0; i < count; ++i) {
    frames.push_back(BurstTopic(i));
    frames.push_back("s:" + std::to_string(i));
  }
  return frames;
}

// Sends a command from a DEALER of its own and waits for its reply.
std::vector<std::string> Command(const std::string& endpoint, const std::vector<std::string>& frames,
                                 std::chrono::milliseconds timeout) {
  zmq::context_t context(1);
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
  dealer.connect(endpoint);
  for (size_t i = 0; i < frames.size(); ++i) {
    dealer.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  return ombrel::testing::ReceiveMessage(dealer);
}

TEST(BroadcastBurst, TwentyThousandFinalValuesInOneBulkCompleteArriveWhole) {
  DefaultIpcEndpoint ipc;
  ASSERT_EQ(ipc.Endpoint().rfind("ipc://", 0), 0u) << ipc.Endpoint();
  auto notifier = std::make_shared<CountingNotifier>();
  RtdServerCore core;
  ASSERT_TRUE(core.StartTransport(notifier, "tcp://127.0.0.1:*", ipc.Endpoint()));
  for (int i = 0; i < kBurst; ++i) core.Connect(i, {Utf8ToWide(BurstTopic(i))});

  AddinSubscriber subscriber(ipc.Endpoint());
  ASSERT_TRUE(WaitFor([&] { return core.Transport()->SubscriberCount() == 1; }, 10s));

  EXPECT_EQ(Command(core.Transport()->RouterEndpoint(), BulkComplete(kBurst), 120s),
            (std::vector<std::string>{"OK", std::to_string(kBurst)}));
  // Every final value was handed over before the reply; the rest is reading.
  EXPECT_TRUE(WaitFor([&] { return subscriber.Count() >= static_cast<size_t>(kBurst); }, 60s)) << subscriber.Count();
  const auto finals = subscriber.Finals();
  ASSERT_EQ(finals.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(finals[i], (std::pair<std::string, std::string>{BurstTopic(i), "s:" + std::to_string(i)})) << i;
  }
  EXPECT_EQ(notifier->count.load(), 1);
}

}  // namespace
}  // namespace ombrel::rtd
