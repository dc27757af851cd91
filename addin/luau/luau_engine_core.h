#pragma once
// The engine's shared storage and its work: the two state pools, the function
// map, the script cache, the job queue with its worker threads, the reaper,
// and the asynchronous road (calls waiting for a state, the ready map and the
// resume thread). Held by the LuauEngine handle and by every engine thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addin/luau/async_task.h"
#include "addin/luau/function_config.h"
#include "addin/luau/function_map.h"
#include "addin/luau/job_queue.h"
#include "addin/luau/luau_engine.h"
#include "addin/luau/script_cache.h"
#include "addin/luau/shared_calls.h"
#include "addin/luau/state_pool.h"
#include "addin/luau/steady_deadline.h"
#include "addin/shell/addin_limits.h"
#include "addin/shell/xl_value.h"

struct lua_State;

namespace ombrel {

struct AsyncExecution;

class LuauEngine::Core {
 public:
  using Job = JobQueue::Job;
  using StateEntry = PooledState;

  // How long a synchronous call waits for a free state of its pool.
  static constexpr std::int64_t kAcquireTimeoutMs = kFreeStateWait.count();

  explicit Core(const PoolSizes& sizes);
  // The last holder closes the states: no engine thread can reach them then.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Starts the workers, the reaper and the resume thread, each holding `self`.
  void StartThreads(const std::shared_ptr<Core>& self);
  // Sets the stop flag, wakes every thread and detaches them; waits for none.
  void Stop();
  bool Stopping() const { return m_jobs.Stopped(); }

  lua_State* AcquireState(bool async, std::int64_t timeoutMs);
  // A synchronous state for the calling thread: the one it held last when that
  // is free (so a state's memory stays with one core while threads are fewer
  // than states), else any, waiting as AcquireState does.
  StateEntry* AcquireSyncEntryForThread(std::int64_t timeoutMs);
  void ReleaseState(lua_State* state, bool async);
  StatePool& SyncPool() { return m_syncStates; }

  const FunctionMap& Functions() const { return m_functions; }
  FunctionMap& Functions() { return m_functions; }

  XLValue ExecuteSync(const std::string& functionName, const std::vector<XLValue>& args);
  XLValue call_function_impl(StateEntry& entry, const std::string& functionName, const std::vector<XLValue>& args);

  // Queues an asynchronous call; `callback` gets its outcome exactly once, on
  // a worker (shutdown aside: see Stop). A call whose callback shares its key
  // with a call under way joins that one and runs nothing itself.
  void ExecuteAsync(const std::string& functionName, const std::vector<XLValue>& args,
                    const AsyncResultCallback& callback);
  // Share keys with a call under way (tests).
  size_t SharedCallsUnderWay() { return m_sharedCalls.Leading(); }
  // The HTTP client of the async library's requests; set before any call.
  void SetHttpExecutor(HttpExecutor executor) { m_httpExecutor = std::move(executor); }
  // How long the asynchronous pool may give no state back before the calls
  // waiting for one are answered #N/A (kAsyncPoolStallWait unless set).
  void SetAsyncPoolStallWait(std::chrono::milliseconds wait);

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
  void QueueJob(Job job) { m_jobs.Push(std::move(job)); }

  size_t SyncStateCount() const { return m_syncStates.size(); }
  size_t AsyncStateCount() const { return m_asyncStates.size(); }
  size_t WorkerCount() const { return m_workerCount; }

 private:
  struct LoadRequest {
    const std::string& name;
    const char* bytecode;
    size_t size;
    bool& success;
  };
  // An asynchronous call that holds no state yet.
  struct AsyncCall {
    std::string function_name;
    std::vector<XLValue> args;  // deep copies
    AsyncResultCallback callback;
    SteadyClock::time_point queued{};  // when it began to wait for a state
  };
  using ExecutionPtr = std::shared_ptr<AsyncExecution>;

  void SetupState(lua_State* L, bool async);
  // Makes the state's trampoline for synchronous calls.
  static void PrepareSyncCalls(StateEntry& entry);
  // Keeps a reference to a sandboxed state's `ombrel._funcs`.
  static void RememberFunctionsTable(StateEntry& entry);
  // True when `name` is declared; a thread remembers names it found, since
  // declarations are never removed.
  bool IsDeclared(const std::string& name) const;
  void LoadBytecodeIntoPool(LoadRequest& request, StatePool& pool, const char* kind);
  void InstallRequireInPool(StatePool& pool, const char* kind);
  StatePool& Pool(bool async) { return async ? m_asyncStates : m_syncStates; }

  void ReaperThread();
  void ResumeThread();

  // The asynchronous road (async_execution.cpp).
  // The body of a call job; `entry` is a state handed over on release, or null.
  void StartAsyncExecution(const std::shared_ptr<AsyncCall>& call, StateEntry* entry);
  // A free asynchronous state, or null when the call now waits for one.
  StateEntry* TakeAsyncStateOrWait(const std::shared_ptr<AsyncCall>& call);
  void RunExecution(const ExecutionPtr& execution, const std::vector<XLValue>& args);
  // What follows a run of the coroutine that returned `status`. `handedOff`
  // is set once a queued job or the ready map owns the execution.
  void AfterResume(const ExecutionPtr& execution, int status, bool firstRun, bool& handedOff);
  void HandleYield(const ExecutionPtr& execution, int reason, bool& handedOff);
  void RunTask(const ExecutionPtr& execution);
  void ResumeExecution(const ExecutionPtr& execution);
  // Calls the callback once (unless done), then cleans up.
  void Finish(const ExecutionPtr& execution, XLValue result);
  void CleanupExecution(const ExecutionPtr& execution);
  // Gives a state back, straight to the first call waiting for one if any.
  void GiveBackAsyncState(StateEntry& entry);
  // Queues the resume jobs of ready executions and the answers of waiting
  // calls that saw no state given back for the stall wait.
  void ScanReadyAndWaiting(SteadyClock::time_point now);
  // Delivers `value` to a call that never got a state.
  void AnswerCall(AsyncCall& call, XLValue value);

  const std::uint64_t m_serial;  // tells engines apart in per-thread caches
  StatePool m_syncStates;
  StatePool m_asyncStates;
  size_t m_workerCount;

  FunctionMap m_functions;

  std::vector<CachedScript> m_scriptCache;
  const MetadataEntry* m_currentMetadata = nullptr;
  size_t m_currentMetadataCount = 0;
  std::atomic<bool> m_loadingScripts{false};

  std::vector<std::thread> m_workers;
  JobQueue m_jobs;

  std::thread m_reaperThread;
  std::mutex m_reaperMutex;
  std::condition_variable m_reaperCondition;

  HttpExecutor m_httpExecutor;
  // Calls waiting for an asynchronous state, oldest first; closed by Stop.
  // The mutex also guards the time the pool last gave a state back and the
  // stall wait.
  std::deque<std::shared_ptr<AsyncCall>> m_waitingCalls;
  std::mutex m_waitingMutex;
  bool m_waitingClosed = false;
  SteadyClock::time_point m_lastAsyncGiveBack{};
  std::int64_t m_asyncPoolStallWaitMs = kAsyncPoolStallWait.count();

  SharedCalls m_sharedCalls;

  std::multimap<std::string, ExecutionPtr> m_readyExecutions;
  std::mutex m_readyMutex;
  std::thread m_resumeThread;
  std::condition_variable m_resumeCondition;
};

}  // namespace ombrel
