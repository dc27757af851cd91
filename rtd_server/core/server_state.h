#pragma once
// What a running command shares with the server object: the topic table, the
// shutting-down flag and the notifier. Held by shared ownership so a command
// in progress outlives the object that started it.
#include <atomic>
#include <memory>
#include <mutex>

#include "rtd_server/core/topic_table.h"
#include "rtd_server/core/update_notifier.h"

namespace ombrel::rtd {

struct ServerState {
  explicit ServerState(PendingLimits limits = {}) : table(limits) {}

  TopicTable table;
  std::atomic<bool> shuttingDown{false};

  void SetNotifier(std::shared_ptr<UpdateNotifier> notifier) {
    std::lock_guard lock(m_notifierMutex);
    m_notifier = std::move(notifier);
  }

  // Tells the host once; never called with the table's mutex held.
  void Notify() {
    std::shared_ptr<UpdateNotifier> notifier;
    {
      std::lock_guard lock(m_notifierMutex);
      notifier = m_notifier;
    }
    if (notifier) notifier->Notify();
  }

 private:
  std::mutex m_notifierMutex;
  std::shared_ptr<UpdateNotifier> m_notifier;
};

}  // namespace ombrel::rtd
