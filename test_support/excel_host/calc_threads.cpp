/*
 * Runs batches of tasks on a fixed set of threads that share one queue. Run fills the queue and
 * wakes the threads, Loop takes tasks until none are left, and Run returns once the pool is idle.
 * One mutex guards the queue, the running count and the thread ids.
 */
#include "test_support/excel_host/calc_threads.h"

#include <windows.h>

#include <algorithm>

namespace ombrel::host {

CalcThreads& CalcThreads::Shared(int count) {
  static std::mutex mutex;
  static std::vector<CalcThreads*> pools;
  std::lock_guard lock(mutex);
  for (CalcThreads* pool : pools)
    if (pool->Count() == count) return *pool;
  // Held by pointer, so references already handed out stay valid when the vector grows.
  pools.push_back(new CalcThreads(count));  // never destroyed, like the process's threads
  return *pools.back();
}

CalcThreads::CalcThreads(int count) {
  for (int i = 0; i < count; ++i) m_threads.emplace_back([this] { Loop(); });
  std::unique_lock lock(m_mutex);
  // Waits until each thread has recorded its id, so IsCalcThread is right from the first call.
  m_done.wait(lock, [&] { return m_ids.size() == m_threads.size(); });
}

CalcThreads::~CalcThreads() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  for (auto& t : m_threads) t.join();
}

bool CalcThreads::IsCalcThread(unsigned long threadId) const {
  std::lock_guard lock(m_mutex);
  return std::find(m_ids.begin(), m_ids.end(), threadId) != m_ids.end();
}

void CalcThreads::Loop() {
  std::unique_lock lock(m_mutex);
  m_ids.push_back(GetCurrentThreadId());
  m_done.notify_all();
  for (;;) {
    m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
    if (m_queue.empty()) return;  // stopping
    std::function<void()> task = std::move(m_queue.front());
    m_queue.pop_front();
    // Counted under the lock that removed the task; otherwise Run could see an empty queue and
    // return while it still runs.
    ++m_running;
    lock.unlock();
    task();
    lock.lock();
    --m_running;
    if (m_queue.empty() && m_running == 0) m_done.notify_all();
  }
}

// Must not be called from one of the pool's tasks: that task counts as running, so the wait would
// never end.
void CalcThreads::Run(std::vector<std::function<void()>> tasks, const std::function<void()>& onCaller) {
  if (m_threads.empty()) {
    if (onCaller) onCaller();
    for (auto& t : tasks) t();
    return;
  }
  {
    std::lock_guard lock(m_mutex);
    for (auto& t : tasks) m_queue.push_back(std::move(t));
  }
  m_wake.notify_all();
  if (onCaller) onCaller();
  std::unique_lock lock(m_mutex);
  m_done.wait(lock, [&] { return m_queue.empty() && m_running == 0; });
}

}  // namespace ombrel::host
