#pragma once
// Excel's calculation threads: a fixed set of threads that calculate the cells
// of thread-safe functions. Like Excel's, the host's threads live as long as
// the process (Shared): a thread that ends after an add-in it ran was unloaded
// would run that add-in's thread-local destructors, whose code is gone.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrel::host {

class CalcThreads {
 public:
  // The process's pool of `count` threads, made on first use and never ended.
  static CalcThreads& Shared(int count);

  explicit CalcThreads(int count);
  CalcThreads(const CalcThreads&) = delete;
  CalcThreads& operator=(const CalcThreads&) = delete;
  ~CalcThreads();

  int Count() const { return static_cast<int>(m_threads.size()); }
  bool IsCalcThread(unsigned long threadId) const;

  // Runs `tasks` on the calculation threads while `onCaller` runs on the
  // calling thread; returns when both are done. Without threads the tasks run
  // on the calling thread after `onCaller`.
  void Run(std::vector<std::function<void()>> tasks, const std::function<void()>& onCaller);

 private:
  void Loop();

  std::vector<std::thread> m_threads;
  std::vector<unsigned long> m_ids;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::deque<std::function<void()>> m_queue;
  size_t m_running = 0;
  bool m_stop = false;
};

}  // namespace ombrel::host
