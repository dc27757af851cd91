#pragma once
// A fixed pool of Luau states, each taken by one holder at a time. Taking and
// giving back a state is lock-free; only a caller that finds every state taken
// waits, asleep on a condition variable that a release signals while someone
// waits.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct lua_State;

namespace ombrel {

// One pooled state. Only the pool sets `in_use` (compare-and-exchange from
// false); only its holder clears it, through the pool. Entries sit on their own
// cache lines so that callers working on different states do not disturb each
// other.
struct alignas(64) PooledState {
  lua_State* state = nullptr;
  std::atomic<bool> in_use{false};
  // Registry references of a synchronous state's call trampoline and, once the
  // state is sandboxed (and `ombrel` can no longer change), of its
  // `ombrel._funcs`; -1 when absent.
  int callRef = -1;
  int funcsRef = -1;
};

class StatePool {
 public:
  // `kind` ("sync" or "async") names the pool in messages.
  StatePool(size_t size, const char* kind);
  StatePool(const StatePool&) = delete;
  StatePool& operator=(const StatePool&) = delete;

  size_t size() const { return m_entries.size(); }
  PooledState& operator[](size_t i) { return m_entries[i]; }
  PooledState* begin() { return m_entries.data(); }
  PooledState* end() { return m_entries.data() + m_entries.size(); }
  size_t IndexOf(const PooledState& entry) const { return static_cast<size_t>(&entry - m_entries.data()); }

  // The first free entry, now held by the caller; null when every one is held.
  PooledState* TryAcquire();
  // The same entry when it is free, now held by the caller; else false.
  static bool TryAcquire(PooledState& entry) {
    if (entry.in_use.load(std::memory_order_relaxed)) return false;
    bool expected = false;
    return entry.in_use.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                                std::memory_order_relaxed);
  }
  // A free entry, waiting up to `timeoutMs` for one; null (with an error line)
  // after the time-out. A time-out of 0 or less fails without looking.
  PooledState* Acquire(std::int64_t timeoutMs);
  // Gives an entry back and wakes one waiting caller.
  void Release(PooledState& entry) {
    MarkFree(entry);
    WakeWaiter();
  }
  // The two halves of Release, for a caller that must free the entry under a
  // lock of its own and wake waiters after letting go of it. The store and the
  // count of waiters read after it are sequentially consistent, as is a
  // waiter's announcement before its scan: one of the two sees the other.
  static void MarkFree(PooledState& entry) { entry.in_use.store(false); }
  void WakeWaiter() {
    if (m_waiters.load() != 0) WakeWaiterSlow();
  }
  // The entry holding `state`, or null.
  PooledState* Find(const lua_State* state);

 private:
  void WakeWaiterSlow();

  std::vector<PooledState> m_entries;
  const char* m_kind;
  std::atomic<int> m_waiters{0};
  std::mutex m_waitMutex;
  std::condition_variable m_wake;
};

}  // namespace ombrel
