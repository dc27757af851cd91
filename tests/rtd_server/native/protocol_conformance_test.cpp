// The conformance table against the native core over real sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "rtd_server/core/rtd_server_core.h"
#include "tests/rtd_server/shared/protocol_conformance.h"

namespace ombrel::rtd::testing {
namespace {

// The count is atomic because commands notify from the transport's thread while the test's thread
// reads it.
struct CountingNotifier final : UpdateNotifier {
  void Notify() override { ++count; }
  std::atomic<int> count{0};
};

// Lets the shared conformance table drive the native core. It holds plain references, so the core
// and the notifier must outlive it.
class CoreDriver final : public ServerDriver {
 public:
  CoreDriver(RtdServerCore& core, CountingNotifier& notifier) : m_core(core), m_notifier(notifier) {}
  TopicValue Connect(int32_t topicId, const std::vector<std::optional<WString>>& elements) override {
    std::optional<TopicValue> value;
    m_core.Connect(topicId, elements, &value);
    // The core leaves `value` empty when it has none for the topic; the table then sees a
    // Placeholder.
    return value.value_or(Placeholder{});
  }
  std::vector<RefreshedCell> Refresh() override {
    std::vector<RefreshedCell> cells;
    m_core.Refresh([&](const std::vector<DirtyTopic>& dirty) {
      for (const auto& d : dirty) cells.push_back({d.topicId, *d.value});
      return true;
    });
    return cells;
  }
  int Notifications() override { return m_notifier.count.load(); }

 private:
  RtdServerCore& m_core;
  CountingNotifier& m_notifier;
};

void RunAgainstCore(const std::string& pubEndpoint) {
  auto notifier = std::make_shared<CountingNotifier>();
  RtdServerCore core;
  // The * lets ZeroMQ pick a free port, so the client below must ask the transport for the real
  // endpoints. A failed assertion returns only from this function, so the caller's clean-up still
  // runs.
  ASSERT_TRUE(core.StartTransport(notifier, "tcp://127.0.0.1:*", pubEndpoint));
  ProtocolClient client(core.Transport()->RouterEndpoint(), core.Transport()->PubEndpoint());
  CoreDriver driver(core, *notifier);
  RunProtocolConformance(driver, client);
  // The table leaves the core shutting down, so each run needs a core of its own.
  EXPECT_TRUE(core.ShuttingDown());
}

TEST(ProtocolConformance, CoreWithTcpBroadcasts) { RunAgainstCore("tcp://127.0.0.1:*"); }

TEST(ProtocolConformance, CoreAppliesCompletionsThatCameBeforeTheConnection) {
  auto notifier = std::make_shared<CountingNotifier>();
  RtdServerCore core;
  ASSERT_TRUE(core.StartTransport(notifier, "tcp://127.0.0.1:*", "tcp://127.0.0.1:*"));
  ProtocolClient client(core.Transport()->RouterEndpoint(), core.Transport()->PubEndpoint());
  CoreDriver driver(core, *notifier);
  RunCompletionsBeforeConnection(driver, client);
}

TEST(ProtocolConformance, CoreWithIpcBroadcasts) {
  const auto dir = std::filesystem::temp_directory_path() / ("ombrel_rtd_ipc_" + std::to_string(::getpid()));
  // ZeroMQ creates the socket file but not its folder, so the folder must exist before the bind.
  // The process id in its name keeps test processes running at once apart.
  std::filesystem::create_directories(dir);
  RunAgainstCore("ipc://" + (dir / "ombrel_rtd_pub").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombrel::rtd::testing
