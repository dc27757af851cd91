#include "addin/luau/luau_engine_core.h"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>

#include "addin/luau/lua_execution_logger.h"
#include "common/platform.h"
#include "lua.h"
#include "lualib.h"
#include "spdlog/details/os.h"

namespace ombrel {
namespace {

using Clock = std::chrono::steady_clock;

// now + timeoutMs, saturated at the clock's end.
Clock::time_point DeadlineAfter(std::int64_t timeoutMs) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (timeoutMs >= room) return Clock::time_point::max();
  return now + std::chrono::milliseconds(timeoutMs);
}

int ModuleAnchor;

// Runs `body` on a new thread that shares the engine's storage and keeps the
// add-in's module loaded until its very last instruction.
template <typename Body>
std::thread LaunchEngineThread(std::shared_ptr<LuauEngine::Core> core, Body body) {
  const platform::ModuleHandle pin = platform::PinModule(&ModuleAnchor);
  try {
    // The thread must let go of the storage itself: on Windows it ends without
    // destroying this closure.
    return std::thread([core = std::move(core), body, pin]() mutable {
      {
        std::shared_ptr<LuauEngine::Core> held = std::move(core);
        body(*held);
      }
      platform::UnpinModuleAndEndThread(pin);
    });
  } catch (...) {
    platform::UnpinModule(pin);
    throw;
  }
}

std::string ThreadIdText() { return std::to_string(spdlog::details::os::thread_id()); }

}  // namespace

std::atomic<std::uint64_t> g_nextEngineSerial{1};

LuauEngine::Core::Core(const PoolSizes& sizes)
    : m_serial(g_nextEngineSerial.fetch_add(1)),
      m_syncStates(sizes.syncStates),
      m_asyncStates(sizes.asyncStates),
      m_syncStateCount(sizes.syncStates),
      m_asyncStateCount(sizes.asyncStates),
      m_workerCount(sizes.workers) {
  auto log = GetLuaExecutionLogger();
  log->info("Starting Luau environment: {} sync states, {} async states", m_syncStateCount, m_asyncStateCount);
  try {
    for (bool async : {false, true}) {
      for (StateEntry& entry : Pool(async)) {
        lua_State* L = luaL_newstate();
        if (L == nullptr) {
          log->error("luaL_newstate() returned NULL!");
          throw std::runtime_error("Failed to create Lua state");
        }
        entry.state = L;
        luaL_openlibs(L);
        SetupState(L, async);
        if (!async) PrepareSyncCalls(entry);
      }
    }
  } catch (...) {
    for (bool async : {false, true}) {
      for (StateEntry& entry : Pool(async)) {
        if (entry.state != nullptr) lua_close(entry.state);
      }
    }
    throw;
  }
}

LuauEngine::Core::~Core() {
  // Executions still parked hold coroutines of these states.
  m_readyExecutions.clear();
  for (bool async : {false, true}) {
    for (StateEntry& entry : Pool(async)) {
      if (entry.state != nullptr) lua_close(entry.state);
    }
  }
}

void LuauEngine::Core::StartThreads(const std::shared_ptr<Core>& self) {
  auto log = GetLuaExecutionLogger();
  log->info("Starting {} worker threads for async execution ({} Lua states available)", m_workerCount,
            m_asyncStateCount);
  try {
    m_workers.reserve(m_workerCount);
    for (size_t i = 0; i < m_workerCount; ++i) {
      m_workers.push_back(LaunchEngineThread(self, [](Core& core) { core.WorkerThread(); }));
    }
    m_reaperThread = LaunchEngineThread(self, [](Core& core) { core.ReaperThread(); });
    m_resumeThread = LaunchEngineThread(self, [](Core& core) { core.ResumeThread(); });
  } catch (...) {
    // The threads already running end at once and free what they share.
    Stop();
    throw;
  }
  log->info("Luau environment setup complete");
}

void LuauEngine::Core::Stop() {
  auto log = GetLuaExecutionLogger();
  log->info("Shutting down Luau environment");
  // Each wake-up is sent under its own condition's mutex, so a thread that has
  // just found the flag clear and is about to wait cannot miss it.
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_stop.store(true);
    m_queueCondition.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(m_reaperMutex);
    m_reaperCondition.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(m_readyMutex);
    m_resumeCondition.notify_all();
    if (!m_readyExecutions.empty()) {
      log->info("Cancelling {} pending async executions", m_readyExecutions.size());
      m_readyExecutions.clear();
    }
  }
  log->info("Detaching {} worker threads", m_workers.size());
  for (size_t i = 0; i < m_workers.size(); ++i) {
    if (m_workers[i].joinable()) {
      log->debug("Detaching worker thread {}", i);
      m_workers[i].detach();
    }
  }
  log->info("All worker threads detached (will exit asynchronously)");
  log->debug("Detaching reaper thread");
  if (m_reaperThread.joinable()) m_reaperThread.detach();
  log->debug("Reaper thread detached");
  log->debug("Detaching resume thread");
  if (m_resumeThread.joinable()) m_resumeThread.detach();
  log->debug("Resume thread detached");
  log->info("Skipping Lua state cleanup ({} sync, {} async states) - worker threads detached", m_syncStates.size(),
            m_asyncStates.size());
  log->info("Luau environment shutdown complete");
}

lua_State* LuauEngine::Core::AcquireState(bool async, std::int64_t timeoutMs) {
  StateEntry* entry = AcquireEntry(async, timeoutMs);
  return entry != nullptr ? entry->state : nullptr;
}

LuauEngine::Core::StateEntry* LuauEngine::Core::AcquireEntry(bool async, std::int64_t timeoutMs) {
  std::vector<StateEntry>& pool = Pool(async);
  // The clock is read only once a scan has failed: before the first scan the
  // deadline cannot have passed unless the time-out is not positive.
  bool timedOut = timeoutMs <= 0;
  Clock::time_point deadline{};
  bool deadlineSet = false;
  for (;;) {
    if (timedOut) {
      GetLuaExecutionLogger()->error("Timeout acquiring {} lua state after {}ms", async ? "async" : "sync",
                                     timeoutMs);
      return nullptr;
    }
    for (StateEntry& entry : pool) {
      if (entry.in_use.load(std::memory_order_relaxed)) continue;
      bool expected = false;
      if (entry.in_use.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
        return &entry;
      }
    }
    if (!deadlineSet) {
      deadline = DeadlineAfter(timeoutMs);
      deadlineSet = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    timedOut = Clock::now() >= deadline;
  }
}

LuauEngine::Core::StateEntry* LuauEngine::Core::AcquireSyncEntryForThread(std::int64_t timeoutMs) {
  struct LastEntry {
    std::uint64_t serial = 0;
    size_t index = 0;
  };
  thread_local LastEntry last;
  if (last.serial == m_serial) {
    StateEntry& entry = m_syncStates[last.index];
    bool expected = false;
    if (!entry.in_use.load(std::memory_order_relaxed) &&
        entry.in_use.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed)) {
      return &entry;
    }
  }
  StateEntry* entry = AcquireEntry(false, timeoutMs);
  if (entry != nullptr) last = {m_serial, static_cast<size_t>(entry - m_syncStates.data())};
  return entry;
}

void LuauEngine::Core::ReleaseState(lua_State* state, bool async) {
  for (StateEntry& entry : Pool(async)) {
    if (entry.state == state) {
      entry.in_use.store(false, std::memory_order_release);
      return;
    }
  }
  GetLuaExecutionLogger()->error("Attempted to release unknown lua state");
}

const FunctionConfig* LuauEngine::Core::FindFunctionConfig(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lock(m_functionsLock);
  const auto it = m_functions.find(name);
  return it == m_functions.end() ? nullptr : &it->second;
}

std::vector<std::string> LuauEngine::Core::GetRegisteredFunctionNames() const {
  std::shared_lock<std::shared_mutex> lock(m_functionsLock);
  std::vector<std::string> names;
  names.reserve(m_functions.size());
  for (const auto& [name, config] : m_functions) names.push_back(name);
  return names;
}

void LuauEngine::Core::StoreFunction(const FunctionConfig& config) {
  std::unique_lock<std::shared_mutex> lock(m_functionsLock);
  // Assignment keeps the entry's address, which FindFunctionConfig hands out.
  m_functions[config.name] = config;
}

void LuauEngine::Core::ForEachFunction(const std::function<void(const FunctionConfig&)>& visit) const {
  std::shared_lock<std::shared_mutex> lock(m_functionsLock);
  for (const auto& [name, config] : m_functions) visit(config);
}

const CachedScript* LuauEngine::Core::FindCachedScript(const std::string& name) const {
  for (const CachedScript& script : m_scriptCache) {
    if (script.name == name) return &script;
  }
  return nullptr;
}

void LuauEngine::Core::QueueJob(Job job) {
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_jobQueue.push_back(std::move(job));
  }
  m_queueCondition.notify_one();
}

void LuauEngine::Core::WorkerThread() {
  const std::string id = ThreadIdText();
  GetLuaExecutionLogger()->debug("Luau async worker thread {} started", id);
  std::unique_lock<std::mutex> lock(m_queueMutex);
  for (;;) {
    GetLuaExecutionLogger()->trace("Lua worker thread {} waiting for work (queue size: {})", id, m_jobQueue.size());
    m_queueCondition.wait(lock, [this] { return m_stop.load() || !m_jobQueue.empty(); });
    if (m_stop.load() && m_jobQueue.empty()) {
      GetLuaExecutionLogger()->info("Worker thread {} shutting down", id);
      return;
    }
    Job job = std::move(m_jobQueue.front());
    m_jobQueue.pop_front();
    GetLuaExecutionLogger()->debug("Worker thread {} dequeued task (remaining: {})", id, m_jobQueue.size());
    lock.unlock();
    GetLuaExecutionLogger()->trace("Worker thread {} executing task", id);
    // An exception leaving a job would end the process; it ends the job instead.
    try {
      job();
    } catch (const std::exception& e) {
      GetLuaExecutionLogger()->error("Exception in engine job: {}", e.what());
    } catch (...) {
      GetLuaExecutionLogger()->error("Unknown exception in engine job");
    }
    GetLuaExecutionLogger()->info("Worker thread {} completed task", id);
    job = nullptr;
    lock.lock();
  }
}

void LuauEngine::Core::ReaperThread() {
  GetLuaExecutionLogger()->debug("Coroutine reaper thread started");
  while (!m_stop.load()) {
    std::unique_lock<std::mutex> lock(m_reaperMutex);
    m_reaperCondition.wait_until(lock, Clock::now() + std::chrono::seconds(30), [this] { return m_stop.load(); });
  }
  GetLuaExecutionLogger()->debug("Coroutine reaper thread stopped");
}

void LuauEngine::Core::ResumeThread() {
  GetLuaExecutionLogger()->debug("Resume thread started");
  while (!m_stop.load()) {
    std::unique_lock<std::mutex> lock(m_readyMutex);
    // A notification does not shorten the 50 ms; only the stop flag does.
    m_resumeCondition.wait_until(lock, Clock::now() + std::chrono::milliseconds(50), [this] { return m_stop.load(); });
    // Nothing parks executions in m_readyExecutions yet: the scan that turns
    // ready ones into resume jobs comes with the asynchronous jobs.
  }
  GetLuaExecutionLogger()->debug("Resume thread stopped");
}

}  // namespace ombrel
