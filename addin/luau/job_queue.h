#pragma once
// The engine's job queue: first in, first out, unbounded, served by the worker
// threads. A stop request drops nothing: workers take jobs until the queue is
// empty, then leave.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace ombrel {

class JobQueue {
 public:
  using Job = std::function<void()>;

  // Appends a job at the back and wakes one worker.
  void Push(Job job);
  // Sets the stop flag and wakes every worker.
  void Stop();
  bool Stopped() const { return m_stop.load(); }
  size_t Size();

  // The loop of one worker thread; returns once the stop flag is set and the
  // queue is empty. An exception out of a job ends the job, never the worker.
  void RunWorker();

 private:
  std::deque<Job> m_jobs;
  std::mutex m_mutex;
  std::condition_variable m_condition;
  std::atomic<bool> m_stop{false};
};

}  // namespace ombrel
