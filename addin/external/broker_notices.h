#pragma once
// BrokerNotices: a thread of its own that tells the broker's owner, in order,
// what happened at the backend. The owner's answers (calls sent again through
// the broker, or ended with Excel told) can wait on the broker and on the RTD
// server, so they never run on the broker's loop, which forwards meanwhile.
#include <functional>
#include <memory>
#include <thread>

namespace ombrel {

class BrokerNotices {
 public:
  BrokerNotices();
  ~BrokerNotices();
  BrokerNotices(const BrokerNotices&) = delete;
  BrokerNotices& operator=(const BrokerNotices&) = delete;

  // Runs `notice` on the thread after those posted before it.
  void Post(std::function<void()> notice);
  // Ends the thread once the notice it runs has returned, and waits for it;
  // notices not begun are dropped.
  void Stop();
  // The unload path's end: asks the thread to end and does not wait.
  void Abandon() noexcept;

 private:
  struct Queue;
  std::shared_ptr<Queue> m_queue;  // the thread holds it too
  std::thread m_thread;
};

}  // namespace ombrel
