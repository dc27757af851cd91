#include "addin/luau/luau_engine_core.h"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>

#include "addin/luau/async_execution.h"
#include "addin/luau/http_request.h"
#include "addin/luau/lua_execution_logger.h"
#include "common/platform.h"
#include "lua.h"
#include "lualib.h"

namespace ombrel {
namespace {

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

}  // namespace

std::atomic<std::uint64_t> g_nextEngineSerial{1};

LuauEngine::Core::Core(const PoolSizes& sizes)
    : m_serial(g_nextEngineSerial.fetch_add(1)),
      m_syncStates(sizes.syncStates, "sync"),
      m_asyncStates(sizes.asyncStates, "async"),
      m_workerCount(sizes.workers),
      m_httpExecutor(&HttpRequest) {
  auto log = GetLuaExecutionLogger();
  log->info("Starting Luau environment: {} sync states, {} async states", SyncStateCount(), AsyncStateCount());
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
            AsyncStateCount());
  try {
    m_workers.reserve(m_workerCount);
    for (size_t i = 0; i < m_workerCount; ++i) {
      m_workers.push_back(LaunchEngineThread(self, [](Core& core) { core.m_jobs.RunWorker(); }));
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
  // The threads are detached before they are told to stop, never while one
  // may be ending: a thread of the C++ library that ends through the module
  // release (Windows) must not be detached during its own clean-up.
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
  // Calls still waiting for a state will never get one: they are answered
  // #N/A by jobs queued before the stop flag, which the workers still run.
  std::deque<std::shared_ptr<AsyncCall>> waiting;
  {
    std::lock_guard<std::mutex> lock(m_waitingMutex);
    m_waitingClosed = true;
    waiting.swap(m_waitingCalls);
  }
  for (std::shared_ptr<AsyncCall>& call : waiting) {
    try {
      QueueJob([this, call] { AnswerCall(*call, XLValue::Error(xlerrNA)); });
    } catch (...) {
      AnswerCall(*call, XLValue::Error(xlerrNA));
    }
  }
  // Each wake-up is sent under its own condition's mutex, so a thread that has
  // just found the flag clear and is about to wait cannot miss it.
  m_jobs.Stop();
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
  log->info("Skipping Lua state cleanup ({} sync, {} async states) - worker threads detached", SyncStateCount(),
            AsyncStateCount());
  log->info("Luau environment shutdown complete");
}

lua_State* LuauEngine::Core::AcquireState(bool async, std::int64_t timeoutMs) {
  StateEntry* entry = Pool(async).Acquire(timeoutMs);
  return entry != nullptr ? entry->state : nullptr;
}

LuauEngine::Core::StateEntry* LuauEngine::Core::AcquireSyncEntryForThread(std::int64_t timeoutMs) {
  struct LastEntry {
    std::uint64_t serial = 0;
    size_t index = 0;
  };
  thread_local LastEntry last;
  if (last.serial == m_serial && StatePool::TryAcquire(m_syncStates[last.index])) return &m_syncStates[last.index];
  StateEntry* entry = m_syncStates.Acquire(timeoutMs);
  if (entry != nullptr) last = {m_serial, m_syncStates.IndexOf(*entry)};
  return entry;
}

void LuauEngine::Core::ReleaseState(lua_State* state, bool async) {
  StateEntry* entry = Pool(async).Find(state);
  if (entry == nullptr) {
    GetLuaExecutionLogger()->error("Attempted to release unknown lua state");
    return;
  }
  if (async) {
    GiveBackAsyncState(*entry);
  } else {
    m_syncStates.Release(*entry);
  }
}

const CachedScript* LuauEngine::Core::FindCachedScript(const std::string& name) const {
  for (const CachedScript& script : m_scriptCache) {
    if (script.name == name) return &script;
  }
  return nullptr;
}

void LuauEngine::Core::ReaperThread() {
  GetLuaExecutionLogger()->debug("Coroutine reaper thread started");
  while (!Stopping()) {
    std::unique_lock<std::mutex> lock(m_reaperMutex);
    m_reaperCondition.wait_until(lock, SteadyClock::now() + std::chrono::seconds(30), [this] { return Stopping(); });
  }
  GetLuaExecutionLogger()->debug("Coroutine reaper thread stopped");
}

}  // namespace ombrel
