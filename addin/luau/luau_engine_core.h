#pragma once
// The engine's shared storage and its work: the state pools, the function map,
// the script cache, the job queue with its worker threads, the reaper and the
// resume thread. Held by the LuauEngine handle and by every engine thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "addin/luau/function_config.h"
#include "addin/luau/luau_engine.h"
#include "addin/luau/script_cache.h"
#include "addin/shell/xl_value.h"

struct lua_State;

namespace ombrel {

struct AsyncExecution;

class LuauEngine::Core {
 public:
  using Job = std::function<void()>;

  // One pooled state. Only AcquireState sets `in_use` (compare-and-exchange
  // from false), only ReleaseState clears it. Entries sit on their own cache
  // lines so that callers polling different states do not disturb each other.
  struct alignas(64) StateEntry {
    lua_State* state = nullptr;
    std::atomic<bool> in_use{false};
    // Registry references of the state's synchronous call trampoline and, once
    // the state is sandboxed (and `ombrel` can no longer change), of its
    // `ombrel._funcs`; -1 when absent.
    int callRef = -1;
    int funcsRef = -1;
  };

  explicit Core(const PoolSizes& sizes);
  // The last holder closes the states: no engine thread can reach them then.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Starts the workers, the reaper and the resume thread, each holding `self`.
  void StartThreads(const std::shared_ptr<Core>& self);
  // Sets the stop flag, wakes every thread and detaches them; waits for none.
  void Stop();

  lua_State* AcquireState(bool async, std::int64_t timeoutMs);
  StateEntry* AcquireEntry(bool async, std::int64_t timeoutMs);
  // A synchronous state for the calling thread: the one it held last when that
  // is free (so a state's memory stays with one core while threads are fewer
  // than states), else as AcquireEntry.
  StateEntry* AcquireSyncEntryForThread(std::int64_t timeoutMs);
  void ReleaseState(lua_State* state, bool async);
  // Gives back an entry taken with AcquireEntry.
  static void ReleaseEntry(StateEntry& entry) { entry.in_use.store(false, std::memory_order_release); }

  const FunctionConfig* FindFunctionConfig(const std::string& name) const;
  std::vector<std::string> GetRegisteredFunctionNames() const;
  // Adds or replaces a declaration, holding the function map exclusively.
  void StoreFunction(const FunctionConfig& config);
  // Calls `visit` for each declaration in name order, holding the map shared.
  void ForEachFunction(const std::function<void(const FunctionConfig&)>& visit) const;

  XLValue ExecuteSync(const std::string& functionName, const std::vector<XLValue>& args);
  XLValue call_function_impl(StateEntry& entry, const std::string& functionName, const std::vector<XLValue>& args);

  bool LoadScripts(const std::vector<LuauScript>& scripts);
  bool LoadScriptIntoAllStates(const char* bytecode, size_t size, const MetadataEntry* entries, size_t entryCount,
                               const std::string& name);

  // The metadata entries open to ExcelFunction while a script loads.
  const MetadataEntry* CurrentMetadata() const { return m_currentMetadata; }
  size_t CurrentMetadataCount() const { return m_currentMetadataCount; }
  void SetCurrentMetadata(const MetadataEntry* entries, size_t count) {
    m_currentMetadata = entries;
    m_currentMetadataCount = count;
  }
  // True while the loader runs scripts' top-level code (on the loading thread).
  bool IsLoadingScripts() const { return m_loadingScripts.load(std::memory_order_acquire); }
  const CachedScript* FindCachedScript(const std::string& name) const;

  // Appends a job at the back of the queue and wakes one worker.
  void QueueJob(Job job);

  size_t SyncStateCount() const { return m_syncStateCount; }
  size_t AsyncStateCount() const { return m_asyncStateCount; }
  size_t WorkerCount() const { return m_workerCount; }

 private:
  struct LoadRequest {
    const std::string& name;
    const char* bytecode;
    size_t size;
    bool& success;
  };

  void SetupState(lua_State* L, bool async);
  // Makes the state's trampoline for synchronous calls.
  static void PrepareSyncCalls(StateEntry& entry);
  // Keeps a reference to a sandboxed state's `ombrel._funcs`.
  static void RememberFunctionsTable(StateEntry& entry);
  // True when `name` is declared; a thread remembers names it found, since
  // declarations are never removed.
  bool IsDeclared(const std::string& name) const;
  void LoadBytecodeIntoPool(LoadRequest& request, std::vector<StateEntry>& pool, const char* kind);
  void InstallRequireInPool(std::vector<StateEntry>& pool, const char* kind);
  std::vector<StateEntry>& Pool(bool async) { return async ? m_asyncStates : m_syncStates; }

  void WorkerThread();
  void ReaperThread();
  void ResumeThread();

  const std::uint64_t m_serial;  // tells engines apart in per-thread caches
  std::vector<StateEntry> m_syncStates;
  std::vector<StateEntry> m_asyncStates;
  size_t m_syncStateCount;
  size_t m_asyncStateCount;
  size_t m_workerCount;

  std::map<std::string, FunctionConfig> m_functions;
  mutable std::shared_mutex m_functionsLock;

  std::vector<CachedScript> m_scriptCache;
  const MetadataEntry* m_currentMetadata = nullptr;
  size_t m_currentMetadataCount = 0;
  std::atomic<bool> m_loadingScripts{false};

  std::vector<std::thread> m_workers;
  std::deque<Job> m_jobQueue;
  std::mutex m_queueMutex;
  std::condition_variable m_queueCondition;
  std::atomic<bool> m_stop{false};

  std::thread m_reaperThread;
  std::mutex m_reaperMutex;
  std::condition_variable m_reaperCondition;

  std::multimap<std::string, std::shared_ptr<AsyncExecution>> m_readyExecutions;
  std::mutex m_readyMutex;
  std::thread m_resumeThread;
  std::condition_variable m_resumeCondition;
};

}  // namespace ombrel
