/*
 * Ties the topic table, the command transport and the notifier together behind plain calls.
 * Commands reach the shared state through the transport's callback, while Connect, Refresh and
 * Disconnect work on the same table for the host. StartTransport has to come before any broadcast
 * can go out, and Terminate sets the shutting-down flag that changes how later disconnects behave.
 * The logger is null until NewLogger or StartTransport makes one, hence the test before each use.
 */
#include "rtd_server/core/rtd_server_core.h"

#include <chrono>
#include <thread>

#include "common/log_preview.h"
#include "common/platform.h"
#include "common/text_conversion.h"
#include "rtd_server/core/command_processor.h"
#include "rtd_server/core/tarvello_logger.h"

namespace ombrel::rtd {

RtdServerCore::RtdServerCore(PendingLimits limits) : m_state(std::make_shared<ServerState>(limits)) {}

// The notifier is cleared before the transport goes, so commands handled during the teardown do
// not announce changes to it.
RtdServerCore::~RtdServerCore() {
  m_state->SetNotifier(nullptr);
  m_zmqTransport.reset();
}

void RtdServerCore::NewLogger() { m_logger = MakeTarvelloLogger(); }

bool RtdServerCore::StartTransport(std::shared_ptr<UpdateNotifier> notifier, const std::string& routerEndpoint,
                                   const std::string& pubEndpoint) {
  if (!m_logger) NewLogger();
  m_keepaliveTopicId.reset();
  m_state->SetNotifier(std::move(notifier));

  // The new transport is built before the old one is given up, so a throw here leaves the old one
  // in place. The old one is destroyed before the new one starts.
  auto transport = std::make_unique<ZmqTransport>(m_logger);
  std::swap(transport, m_zmqTransport);
  transport.reset();  // the previous one, if any

  m_zmqTransport->SetCommandCallback(
      [state = m_state, logger = m_logger](TransportChannel& channel, const std::string& clientId,
                                           const std::vector<std::string>& frames) {
        ProcessZmqCommand(*state, *logger, channel, clientId, frames);
      });
  return m_zmqTransport->Start(routerEndpoint, pubEndpoint);
}

bool RtdServerCore::Connect(TopicId topicId, const std::vector<std::optional<WString>>& elements,
                            std::optional<TopicValue>* value) {
  static const WString kKeepalive = Utf8ToWide(kKeepaliveTopic);
  std::vector<WString> strings;
  WString indexString;
  for (size_t i = 0; i < elements.size(); ++i) {
    // Skipped elements leave no gap in strings, but indexString comes from element 0 alone. With a
    // null first element and "a" second, strings is {"a"} and indexString stays empty.
    if (!elements[i]) continue;
    const WString& text = *elements[i];
    if (m_logger) m_logger->debug("ConnectData: String[{}] = {}", i, LogPreview(WideToUtf8(text)));
    if (i == 0) indexString = text;
    // The keepalive text counts at any position, not just the first.
    if (text == kKeepalive) {
      m_keepaliveTopicId = topicId;
      if (m_logger) m_logger->debug("ConnectData: Keepalive topic registered with ID {}", topicId);
    }
    strings.push_back(text);
  }
  std::optional<TopicValue> completed;
  const bool applied =
      m_state->table.Connect(topicId, std::move(strings), indexString, TopicTable::Clock::now(), &completed);
  if (!indexString.empty() && m_logger) {
    m_logger->debug("ConnectData: Topic '{}' mapped to ID {}", LogPreview(WideToUtf8(indexString)), topicId);
  }
  // The notification comes after the table has applied the completion, so the refresh it leads to
  // finds the topic dirty.
  if (applied) {
    if (m_logger) m_logger->debug("ConnectData: Topic {} completed before it connected", topicId);
    if (value) *value = std::move(completed);
    m_state->Notify();  // posted: Excel refreshes once this call has returned
  }
  return m_keepaliveTopicId && *m_keepaliveTopicId == topicId;
}

size_t RtdServerCore::Refresh(const std::function<bool(const std::vector<DirtyTopic>&)>& build) {
  return m_state->table.Refresh([&](const std::vector<DirtyTopic>& dirty) {
    if (m_logger) m_logger->debug("RefreshData: {} dirty topics", dirty.size());
    // The result of build passes through unchanged, since the table decides by it whether to keep
    // the dirty list.
    return build(dirty);
  });
}

bool RtdServerCore::Disconnect(TopicId topicId) {
  if (m_logger) m_logger->debug("DisconnectData: TopicID={}", topicId);
  const bool keepalive = m_keepaliveTopicId && *m_keepaliveTopicId == topicId;
  const bool shuttingDown = m_state->shuttingDown.load();
  // The refusal comes before the table is touched, so a refused keepalive stays connected. Once
  // shutting down it is removed like other topics.
  if (keepalive && !shuttingDown) {
    if (m_logger) m_logger->info("DisconnectData: Refusing to disconnect keepalive topic {} (not shutting down)", topicId);
    return false;
  }
  // Both facts are needed after the removal: whether the topic was there, asked beforehand, and
  // its first string, which the removal itself returns for the eviction below.
  const bool existed = m_state->table.Contains(topicId);
  const WString first = m_state->table.Disconnect(topicId);
  if (existed && m_logger) m_logger->debug("DisconnectData: Topic {} removed", topicId);
  if (first.empty()) {
    if (m_logger) m_logger->debug("DisconnectData: No topic string found, skipping cache eviction");
  } else if (keepalive) {
    if (m_logger) m_logger->debug("DisconnectData: Skipping EVICT broadcast - keepalive topic (not real data)");
  } else if (shuttingDown) {
    if (m_logger) m_logger->info("DisconnectData: Skipping EVICT broadcast - server shutting down");
  } else {
    if (m_logger) m_logger->info("DisconnectData: Broadcasting EVICT for topic '{}'", LogPreview(WideToUtf8(first)));
    BroadcastCacheEviction(first);
  }
  // An id the table does not know also gives true; false is kept for the refused keepalive.
  return true;
}

void RtdServerCore::Terminate() {
  platform::DebugOutput("[RTD] ServerTerminate ENTRY\n");
  if (m_logger) m_logger->info("ServerTerminate called - broadcasting shutdown and releasing callback");
  // Set before anything can return early, so that even without a transport the keepalive may be
  // disconnected and later disconnects send no EVICT.
  m_state->shuttingDown.store(true);
  m_state->SetNotifier(nullptr);
  if (!m_zmqTransport) {
    if (m_logger) m_logger->warn("ServerTerminate: m_zmqTransport is NULL, cannot send SHUTDOWN");
    return;
  }
  // Broadcast and stop have separate handlers: a failed broadcast is logged and the transport is
  // still shut down.
  try {
    platform::DebugOutput("[RTD] ServerTerminate: About to broadcast SHUTDOWN\n");
    if (m_logger) m_logger->info("ServerTerminate: Broadcasting SHUTDOWN to all clients");
    m_zmqTransport->BroadcastMessage("", "SHUTDOWN", "RTD server shutting down");
    // Leaves the broadcast 50 ms to go out before the transport is stopped; the calling thread is
    // blocked for that time.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    if (m_logger) m_logger->info("ServerTerminate: SHUTDOWN broadcast sent and processed");
  } catch (const std::exception& e) {
    if (m_logger) m_logger->warn("ServerTerminate: Exception sending SHUTDOWN broadcast: {}", e.what());
    platform::DebugOutput("[RTD] ServerTerminate: Exception during broadcast\n");
  } catch (...) {
    if (m_logger) m_logger->warn("ServerTerminate: Unknown exception sending SHUTDOWN broadcast");
    platform::DebugOutput("[RTD] ServerTerminate: Unknown exception during broadcast\n");
  }
  try {
    platform::DebugOutput("[RTD] ServerTerminate: Shutting down ZMQ transport (non-blocking)\n");
    // The transport is stopped but not released here; the destructor or the next StartTransport
    // destroys it.
    m_zmqTransport->Shutdown();
    if (m_logger) m_logger->info("ServerTerminate: ZMQ transport shutdown (non-blocking)");
  } catch (...) {
    if (m_logger) m_logger->warn("ServerTerminate: Unknown exception shutting down ZMQ transport");
  }
}

void RtdServerCore::BroadcastCacheEviction(const WString& topic) {
  const std::string utf8 = WideToUtf8(topic);
  // With no transport the eviction is dropped, not queued, though the debug line is still written.
  if (m_zmqTransport) m_zmqTransport->BroadcastMessage(utf8, "E", "");
  if (m_logger) m_logger->debug("BroadcastCacheEviction: topic='{}'", LogPreview(utf8));
}

}  // namespace ombrel::rtd
