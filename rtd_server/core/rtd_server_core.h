#pragma once
// The platform-neutral part of the RTD server object: topic connections and
// refreshes, the keepalive and shutting-down rules, the transport's start and
// the eviction and shutdown broadcasts. The COM class forwards to it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/wide_text.h"
#include "rtd_server/core/server_state.h"
#include "rtd_server/core/zmq_transport.h"
#include "spdlog/logger.h"

namespace ombrel::rtd {

inline constexpr char kKeepaliveTopic[] = "__OMBREL_KEEPALIVE__";
inline constexpr char kKeepaliveStatus[] = "RTD Server Active";

class RtdServerCore {
 public:
  // `limits` bound the completions kept for topics not connected yet.
  explicit RtdServerCore(PendingLimits limits = {});
  ~RtdServerCore();
  RtdServerCore(const RtdServerCore&) = delete;
  RtdServerCore& operator=(const RtdServerCore&) = delete;

  // A new logger for this start (null until the first call).
  void NewLogger();
  spdlog::logger* Logger() const { return m_logger.get(); }

  // Resets the keepalive id, replaces the transport and starts it; the
  // notifier is told about every change that commands make.
  bool StartTransport(std::shared_ptr<UpdateNotifier> notifier, const std::string& routerEndpoint,
                      const std::string& pubEndpoint);

  // One element of the topic-string array: its text when it is a non-null
  // string, nothing otherwise. Returns whether the topic is the keepalive.
  // A completion that came before the connection is applied: the topic is
  // dirty and the notifier told; a value it carried goes to `*value`.
  bool Connect(TopicId topicId, const std::vector<std::optional<WString>>& elements,
               std::optional<TopicValue>* value = nullptr);

  // Hands the dirty topics to `build` under the table's lock; the list is
  // kept when `build` fails. Returns the number of columns.
  size_t Refresh(const std::function<bool(const std::vector<DirtyTopic>&)>& build);

  // False when the keepalive topic may not go yet.
  bool Disconnect(TopicId topicId);

  // The shutdown broadcast and the transport's stop; no more notifications.
  void Terminate();

  void BroadcastCacheEviction(const WString& topic);

  bool ShuttingDown() const { return m_state->shuttingDown.load(); }
  std::optional<TopicId> KeepaliveTopicId() const { return m_keepaliveTopicId; }
  ZmqTransport* Transport() const { return m_zmqTransport.get(); }
  const std::shared_ptr<ServerState>& State() const { return m_state; }

 private:
  std::shared_ptr<ServerState> m_state;
  std::shared_ptr<spdlog::logger> m_logger;
  std::unique_ptr<ZmqTransport> m_zmqTransport;
  std::optional<TopicId> m_keepaliveTopicId;
};

}  // namespace ombrel::rtd
