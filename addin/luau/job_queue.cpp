#include "addin/luau/job_queue.h"

#include <exception>
#include <string>

#include "addin/luau/lua_execution_logger.h"
#include "spdlog/details/os.h"

namespace ombrel {

void JobQueue::Push(Job job) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
  }
  m_condition.notify_one();
}

void JobQueue::Stop() {
  // Under the mutex, so a worker that has just found the flag clear and is
  // about to wait cannot miss the wake-up.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stop.store(true);
  m_condition.notify_all();
}

size_t JobQueue::Size() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_jobs.size();
}

void JobQueue::RunWorker() {
  const std::string id = std::to_string(spdlog::details::os::thread_id());
  m_log->debug("Luau async worker thread {} started", id);
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_log->trace("Lua worker thread {} waiting for work (queue size: {})", id, m_jobs.size());
    m_condition.wait(lock, [this] { return m_stop.load() || !m_jobs.empty(); });
    if (m_stop.load() && m_jobs.empty()) {
      m_log->info("Worker thread {} shutting down", id);
      return;
    }
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_log->debug("Worker thread {} dequeued task (remaining: {})", id, m_jobs.size());
    lock.unlock();
    m_log->trace("Worker thread {} executing task", id);
    try {
      job();
    } catch (const std::exception& e) {
      m_log->error("Exception in engine job: {}", e.what());
    } catch (...) {
      m_log->error("Unknown exception in engine job");
    }
    m_log->info("Worker thread {} completed task", id);
    job = nullptr;
    lock.lock();
  }
}

}  // namespace ombrel
