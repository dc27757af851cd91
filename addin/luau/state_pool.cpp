#include "addin/luau/state_pool.h"

#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/steady_deadline.h"

namespace ombrel {

StatePool::StatePool(size_t size, const char* kind) : m_entries(size), m_kind(kind) {}

PooledState* StatePool::TryAcquire() {
  for (PooledState& entry : m_entries) {
    if (TryAcquire(entry)) return &entry;
  }
  return nullptr;
}

PooledState* StatePool::Acquire(std::int64_t timeoutMs) {
  if (timeoutMs > 0) {
    if (PooledState* entry = TryAcquire()) return entry;
    const SteadyClock::time_point deadline = DeadlineAfterMs(timeoutMs);
    // Announced before the scan below, which every release after it is bound
    // to follow with a wake-up (both sides use sequentially consistent
    // operations, so one of them sees the other).
    m_waiters.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(m_waitMutex);
      for (;;) {
        for (PooledState& entry : m_entries) {
          bool expected = false;
          if (entry.in_use.compare_exchange_strong(expected, true)) {
            m_waiters.fetch_sub(1);
            return &entry;
          }
        }
        if (SteadyClock::now() >= deadline) break;
        m_wake.wait_until(lock, deadline);
      }
    }
    m_waiters.fetch_sub(1);
  }
  GetLuaExecutionLogger()->error("Timeout acquiring {} lua state after {}ms", m_kind, timeoutMs);
  return nullptr;
}

void StatePool::WakeWaiterSlow() {
  // Under the mutex: a waiter is either before its scan, which will find the
  // entry free, or already waiting.
  std::lock_guard<std::mutex> lock(m_waitMutex);
  m_wake.notify_one();
}

PooledState* StatePool::Find(const lua_State* state) {
  for (PooledState& entry : m_entries) {
    if (entry.state == state) return &entry;
  }
  return nullptr;
}

}  // namespace ombrel
