/*
 * Passes jobs from pushing threads to the worker threads through one deque under one mutex. A
 * worker stays in RunWorker, sleeps on the condition until Push or Stop wakes it, and gives up the
 * mutex while it sleeps or runs a job. Jobs are therefore taken in queue order, but with several
 * workers they may finish in another.
 */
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
  GetLuaExecutionLogger()->debug("Luau async worker thread {} started", id);
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    GetLuaExecutionLogger()->trace("Lua worker thread {} waiting for work (queue size: {})", id, m_jobs.size());
    m_condition.wait(lock, [this] { return m_stop.load() || !m_jobs.empty(); });
    if (m_stop.load() && m_jobs.empty()) {
      GetLuaExecutionLogger()->info("Worker thread {} shutting down", id);
      return;
    }
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    GetLuaExecutionLogger()->debug("Worker thread {} dequeued task (remaining: {})", id, m_jobs.size());
    // A job may itself call Push, which would deadlock if this thread still held the mutex.
    lock.unlock();
    GetLuaExecutionLogger()->trace("Worker thread {} executing task", id);
    try {
      job();
    } catch (const std::exception& e) {
      GetLuaExecutionLogger()->error("Exception in engine job: {}", e.what());
    } catch (...) {
      GetLuaExecutionLogger()->error("Unknown exception in engine job");
    }
    GetLuaExecutionLogger()->info("Worker thread {} completed task", id);
    // Destroys what the job captured while the mutex is free; left to the end of the loop body,
    // those destructors would run under the lock.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace ombrel
