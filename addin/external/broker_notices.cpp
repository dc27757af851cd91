#include "addin/external/broker_notices.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace ombrel {

struct BrokerNotices::Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> notices;
  bool stop = false;

  void Run() {
    for (;;) {
      std::function<void()> notice;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stop || !notices.empty(); });
        if (stop) return;
        notice = std::move(notices.front());
        notices.pop_front();
      }
      notice();
    }
  }
  void End() {
    {
      std::lock_guard lock(mutex);
      stop = true;
      notices.clear();
    }
    wake.notify_one();
  }
};

BrokerNotices::BrokerNotices() : m_queue(std::make_shared<Queue>()) {
  m_thread = std::thread([queue = m_queue] { queue->Run(); });
}

BrokerNotices::~BrokerNotices() { Stop(); }

void BrokerNotices::Post(std::function<void()> notice) {
  {
    std::lock_guard lock(m_queue->mutex);
    if (m_queue->stop) return;
    m_queue->notices.push_back(std::move(notice));
  }
  m_queue->wake.notify_one();
}

void BrokerNotices::Stop() {
  m_queue->End();
  if (m_thread.joinable()) m_thread.join();
}

void BrokerNotices::Abandon() noexcept {
  try {
    m_queue->End();
  } catch (...) {
  }
  if (m_thread.joinable()) m_thread.detach();
}

}  // namespace ombrel
