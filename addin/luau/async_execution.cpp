// The asynchronous road: call jobs, calls waiting for a state, coroutine
// starts, yields, tasks, the ready map, the resume thread and resume jobs.
// One call runs as a chain of jobs on the engine's queue; whichever job ends
// it calls the callback once and then gives the state back.
#include "addin/luau/async_execution.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "addin/luau/async_library.h"
#include "addin/luau/lua_error_text.h"
#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/lua_stack_guard.h"
#include "addin/luau/luau_engine_core.h"
#include "addin/luau/luau_value_conversion.h"
#include "lua.h"
#include "lualib.h"

namespace ombrel {
namespace {

// A resumption or a waiting call's time-out can come about one period late: a task that gets ready
// 1 ms after a scan is found some 49 ms later.
constexpr auto kResumeScanPeriod = std::chrono::milliseconds(50);

}  // namespace

void PushFunctionAndArgs(lua_State* coroutine, const std::string& functionName, const std::vector<XLValue>& args) {
  lua_State* co = coroutine;
  const size_t count = args.size();
  // The count is bounded before it is cast to int. The three slots beyond the arguments are for
  // the two tables and the function.
  if (count > static_cast<size_t>(LUAI_MAXCSTACK) - 8 || !lua_checkstack(co, static_cast<int>(count) + 3)) {
    luaL_error(co, "Luau stack cannot hold %d arguments", static_cast<int>(count));
  }
  if (lua_getfield(co, LUA_GLOBALSINDEX, "ombrel") != LUA_TTABLE) {
    lua_pop(co, 1);
    luaL_error(co, "ombrel table not found");
  }
  if (lua_getfield(co, -1, "_funcs") != LUA_TTABLE) {
    lua_pop(co, 2);
    luaL_error(co, "ombrel._funcs table not found");
  }
  // Pushed with its length, so a zero byte inside the name does not cut it short. lua_gettable
  // then replaces the key with the value found.
  lua_pushlstring(co, functionName.data(), functionName.size());
  if (lua_gettable(co, -2) != LUA_TFUNCTION) {
    lua_pop(co, 3);
    luaL_error(co, "Function '%s' not found in ombrel._funcs", functionName.c_str());
  }
  // The stack is ombrel, _funcs, function. Removing -3 takes ombrel out, then -2 is _funcs, which
  // leaves the function directly below the arguments, as lua_resume expects.
  lua_remove(co, -3);
  lua_remove(co, -2);
  for (const XLValue& arg : args) PushXLValue(arg, co);
}

void TakeCoroutineResult(XLValue& result, lua_State* coroutine) {
  // A coroutine that returned nothing has nothing above its base.
  if (lua_gettop(coroutine) <= 0) {
    result = XLValue();
    return;
  }
  result = LuaValueToXLValue(coroutine, -1);
  lua_pop(coroutine, 1);
}

int GetYieldReason(lua_State* coroutine) {
  if (lua_gettop(coroutine) <= 0 || !lua_isnumber(coroutine, -1)) return 0;
  const double value = lua_tonumber(coroutine, -1);
  lua_pop(coroutine, 1);
  // The fraction dropped; a value no int holds names no task.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return 0;
  // The bounds lie one beyond int's range because the cast truncates towards zero: 2.9 gives 2,
  // and -2147483648.5 still gives -2147483648. The negated test also turns NaN away, since both
  // comparisons are false for it.
  return static_cast<int>(value);
}

void LuauEngine::Core::ExecuteAsync(const std::string& functionName, const std::vector<XLValue>& args,
                                    const AsyncResultCallback& callback) {
  if (m_sharedCalls.Join(callback)) {
    GetLuaExecutionLogger()->info("Function '{}' joins the execution under way for the same call", functionName);
    return;
  }
  try {
    auto call = std::make_shared<AsyncCall>();
    call->function_name = functionName;
    call->args = args;  // XLValue copies deeply: the caller's views may go
    call->callback = callback;
    // The null entry means that no state is reserved yet; the job looks for one when it runs.
    QueueJob([this, call] { StartAsyncExecution(call, nullptr); });
  } catch (...) {
    // Join has already seen this callback, so it is withdrawn before the exception goes on to the
    // caller; otherwise later equal calls could join an execution that never started.
    m_sharedCalls.Withdraw(callback.ShareKey(), functionName);
    throw;
  }
}

// Answers a call that has no AsyncExecution yet. The callback is moved out and the member set to
// null first, so a second answer for the same call returns without doing anything.
void LuauEngine::Core::AnswerCall(AsyncCall& call, XLValue value) {
  AsyncResultCallback callback = std::move(call.callback);
  call.callback = nullptr;
  if (!callback) return;
  m_sharedCalls.Deliver(std::move(callback), std::move(value), call.function_name);
}

LuauEngine::Core::StateEntry* LuauEngine::Core::TakeAsyncStateOrWait(const std::shared_ptr<AsyncCall>& call) {
  bool waits = false;
  {
    std::lock_guard<std::mutex> lock(m_waitingMutex);
    // Calls already waiting come first: a state is only free while none waits.
    if (m_waitingCalls.empty()) {
      if (StateEntry* entry = m_asyncStates.TryAcquire()) return entry;
    }
    if (!m_waitingClosed) {
      // No worker waits: the call waits in a queue of its own, and the state
      // given back next starts it (GiveBackAsyncState).
      call->queued = SteadyClock::now();
      m_waitingCalls.push_back(call);
      waits = true;
    }
  }
  if (waits) {
    GetLuaExecutionLogger()->debug("Function '{}' waits for a free async state", call->function_name);
    return nullptr;
  }
  GetLuaExecutionLogger()->error("No async lua state for function '{}' while the engine stops", call->function_name);
  AnswerCall(*call, XLValue::Error(xlerrNA));
  return nullptr;
}

void LuauEngine::Core::GiveBackAsyncState(StateEntry& entry) {
  for (;;) {
    std::shared_ptr<AsyncCall> next;
    {
      std::lock_guard<std::mutex> lock(m_waitingMutex);
      // A state given back twice must not reach a second holder.
      if (!entry.in_use.load()) return;
      m_lastAsyncGiveBack = SteadyClock::now();
      if (m_waitingCalls.empty()) {
        StatePool::MarkFree(entry);
      } else {
        next = std::move(m_waitingCalls.front());
        m_waitingCalls.pop_front();
      }
    }
    if (!next) {
      m_asyncStates.WakeWaiter();
      return;
    }
    // The state passes to the waiting call without ever being free.
    try {
      QueueJob([this, next, handed = &entry] { StartAsyncExecution(next, handed); });
      return;
    } catch (...) {
      GetLuaExecutionLogger()->error("Could not start waiting async function '{}'", next->function_name);
      AnswerCall(*next, XLValue::Error(xlerrNA));
    }
  }
}

void LuauEngine::Core::StartAsyncExecution(const std::shared_ptr<AsyncCall>& call, StateEntry* entry) {
  // A call fresh from ExecuteAsync comes without a state; one started by GiveBackAsyncState brings
  // the state handed to it and must not go through the queue again.
  if (entry == nullptr) entry = TakeAsyncStateOrWait(call);
  if (entry == nullptr) return;
  ExecutionPtr execution;
  try {
    // Until the execution exists, Finish cannot be used, so the handler has to answer the call and
    // give the state back by itself.
    execution = std::make_shared<AsyncExecution>();
  } catch (...) {
    GetLuaExecutionLogger()->error("Unknown exception in async function");
    AnswerCall(*call, XLValue::Error(xlerrValue));
    GiveBackAsyncState(*entry);
    return;
  }
  execution->state = entry->state;
  execution->entry = entry;
  execution->function_name = call->function_name;
  // From here on the execution owns the answer, and AnswerCall on this call would do nothing.
  execution->callback = std::move(call->callback);
  RunExecution(execution, call->args);
}

void LuauEngine::Core::RunExecution(const ExecutionPtr& execution, const std::vector<XLValue>& args) {
  bool handedOff = false;
  try {
    lua_State* L = execution->state;
    {
      // The state's stack has the same height after every start.
      LuaStackGuard guard(L);
      execution->coroutine = lua_newthread(L);
      // Gives the coroutine a globals table of its own that reads through to the state's, so
      // globals a script assigns do not stay behind for the next call on this state.
      luaL_sandboxthread(execution->coroutine);
      // Taken while the thread is still on L's stack. Once the guard restores the stack, this
      // reference is what keeps the coroutine from being collected.
      execution->registry_ref = lua_ref(L, -1);
    }
    PushFunctionAndArgs(execution->coroutine, execution->function_name, args);
    const int status = lua_resume(execution->coroutine, nullptr, static_cast<int>(args.size()));
    AfterResume(execution, status, true, handedOff);
  } catch (const std::exception& e) {
    // After a hand-off another thread may already be working on the execution, so this one must
    // not touch it, not even to report the failure.
    if (handedOff) return;
    // Luau's exception reads its text from the coroutine's stack: copied
    // before anything touches the state again.
    const std::string what = e.what();
    GetLuaExecutionLogger()->error("Exception in async function: {}", what);
    Finish(execution, XLValue::Error(xlerrValue));
  } catch (...) {
    if (handedOff) return;
    GetLuaExecutionLogger()->error("Unknown exception in async function");
    Finish(execution, XLValue::Error(xlerrValue));
  }
}

// Common to the first run and every resumption; firstRun changes only the log text. Unless
// something throws, each path either calls Finish or passes the execution on through HandleYield,
// which reports that in handedOff.
void LuauEngine::Core::AfterResume(const ExecutionPtr& execution, int status, bool firstRun, bool& handedOff) {
  lua_State* co = execution->coroutine;
  if (status == LUA_YIELD) {
    // Only the async library's own yields wait for a task; a script's
    // coroutine.yield ends the call.
    if (!TakeYieldMark(execution->state, co)) {
      GetLuaExecutionLogger()->error("Function '{}' yielded outside the async library", execution->function_name);
      Finish(execution, XLValue::Error(xlerrValue));
      return;
    }
    // TakeYieldMark has removed the mark by now, so a later coroutine.yield of the script cannot
    // pass for a yield of the library.
    HandleYield(execution, GetYieldReason(co), handedOff);
    return;
  }
  if (status == LUA_OK) {
    XLValue result;
    TakeCoroutineResult(result, co);
    Finish(execution, std::move(result));
    return;
  }
  // Copied into a string before Finish, which drops the reference to the coroutine whose stack
  // holds the error value.
  const std::string text = ErrorValueText(co, -1);
  if (firstRun) {
    GetLuaExecutionLogger()->error("Error in async function '{}': {}", execution->function_name, text);
  } else {
    GetLuaExecutionLogger()->error("Error resuming function '{}': {}", execution->function_name, text);
  }
  Finish(execution, XLValue::Error(xlerrValue));
}

void LuauEngine::Core::HandleYield(const ExecutionPtr& execution, int reason, bool& handedOff) {
  execution->task = CreateTask(execution->coroutine, reason, m_httpExecutor);
  if (!execution->task) {
    // A yield that names no task ends the call at once.
    GetLuaExecutionLogger()->error("Failed to create task for yield reason {}", reason);
    Finish(execution, XLValue::Error(xlerrValue));
    return;
  }
  if (Stopping()) {
    // Nothing resumes it any more: dropped with the parked executions.
    GetLuaExecutionLogger()->info("Cancelling async function '{}': the engine stops", execution->function_name);
    // Set although no job was queued, so that the handlers in RunExecution and ResumeExecution
    // leave the execution alone as well.
    handedOff = true;
    return;
  }
  GetLuaExecutionLogger()->info("Function '{}' yielded for {} task", execution->function_name,
                                execution->task->GetName());
  // This comes after the last use of the execution here, since a worker may run the job at once.
  // The flag is set only when queuing succeeded: if QueueJob throws, it is still false and the
  // caller's handler finishes the call.
  QueueJob([this, execution] { RunTask(execution); });
  handedOff = true;
}

// Runs the task as a job without touching the coroutine, which stays suspended while its state
// remains held. The execution then goes into the ready map, where ScanReadyAndWaiting picks it up
// once the task's ready time has come.
void LuauEngine::Core::RunTask(const ExecutionPtr& execution) {
  try {
    if (!Stopping()) {
      execution->task->Execute();
      GetLuaExecutionLogger()->info("{} task completed for function '{}'", execution->task->GetName(),
                                    execution->function_name);
    }
    {
      std::lock_guard<std::mutex> lock(m_readyMutex);
      // After the stop the map is neither scanned nor kept: the execution is dropped.
      if (Stopping()) {
        GetLuaExecutionLogger()->info("Cancelling async function '{}': the engine stops", execution->function_name);
        return;
      }
      m_readyExecutions.emplace(execution->function_name, execution);
    }
    // The resume thread's wait does not end early for this: the execution
    // waits for the first scan that finds its task ready.
    m_resumeCondition.notify_one();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    GetLuaExecutionLogger()->error("Exception in {} task for function '{}': {}", execution->task->GetName(),
                                   execution->function_name, what);
    // The coroutine is not resumed with the failure, so a pcall in the script around the async
    // function does not catch it; the whole call ends with xlerrValue.
    Finish(execution, XLValue::Error(xlerrValue));
  } catch (...) {
    GetLuaExecutionLogger()->error("Unknown exception in {} task for function '{}'", execution->task->GetName(),
                                   execution->function_name);
    Finish(execution, XLValue::Error(xlerrValue));
  }
}

void LuauEngine::Core::ResumeExecution(const ExecutionPtr& execution) {
  bool handedOff = false;
  try {
    GetLuaExecutionLogger()->info("Resuming function '{}'", execution->function_name);
    // The pushed values become the return values of the async function the script called: a count
    // of 2 makes that call return two values.
    const int count = execution->task ? execution->task->PushResults(execution->coroutine) : 0;
    const int status = lua_resume(execution->coroutine, nullptr, count);
    AfterResume(execution, status, false, handedOff);
  } catch (const std::exception& e) {
    if (handedOff) return;
    const std::string what = e.what();
    GetLuaExecutionLogger()->error("Exception resuming function '{}': {}", execution->function_name, what);
    Finish(execution, XLValue::Error(xlerrValue));
  } catch (...) {
    if (handedOff) return;
    GetLuaExecutionLogger()->error("Unknown exception resuming function '{}'", execution->function_name);
    Finish(execution, XLValue::Error(xlerrValue));
  }
}

void LuauEngine::Core::Finish(const ExecutionPtr& execution, XLValue result) {
  if (!execution->delivered) {
    // Set before the callback is used: if Deliver throws, the handler that calls Finish again
    // skips the delivery and still reaches the clean-up.
    execution->delivered = true;
    AsyncResultCallback callback = std::move(execution->callback);
    execution->callback = nullptr;
    m_sharedCalls.Deliver(std::move(callback), std::move(result), execution->function_name);
  }
  CleanupExecution(execution);
}

void LuauEngine::Core::CleanupExecution(const ExecutionPtr& execution) {
  // The in_use test in GiveBackAsyncState cannot replace this flag: a state passed straight to a
  // waiting call stays in use, so a second clean-up would take it from its new holder.
  if (execution->cleaned_up) return;
  execution->cleaned_up = true;
  lua_State* L = execution->state;
  if (execution->registry_ref != -1) {
    lua_unref(L, execution->registry_ref);
    execution->registry_ref = -1;
  }
  // A mark can be left when the script runs async.sleep inside a coroutine of its own and then
  // returns normally. It is removed while the state still belongs to this execution.
  ClearYieldMark(L);
  execution->task.reset();
  // Another call may run on the state as soon as this is called, so all work on L has to come
  // before it.
  GiveBackAsyncState(*execution->entry);
  GetLuaExecutionLogger()->debug("Cleaned up execution for '{}'", execution->function_name);
}

void LuauEngine::Core::ScanReadyAndWaiting(SteadyClock::time_point now) {
  std::vector<ExecutionPtr> ready;
  {
    std::lock_guard<std::mutex> lock(m_readyMutex);
    for (auto it = m_readyExecutions.begin(); it != m_readyExecutions.end();) {
      const ExecutionPtr& execution = it->second;
      if (execution->task && execution->task->GetReadyTime() <= now) {
        ready.push_back(execution);
        it = m_readyExecutions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const ExecutionPtr& execution : ready) {
    try {
      QueueJob([this, execution] { ResumeExecution(execution); });
    } catch (...) {
      GetLuaExecutionLogger()->error("Could not queue the resumption of '{}'", execution->function_name);
      Finish(execution, XLValue::Error(xlerrValue));
    }
  }

  std::vector<std::shared_ptr<AsyncCall>> expired;
  std::int64_t stallWaitMs = 0;
  {
    std::lock_guard<std::mutex> lock(m_waitingMutex);
    stallWaitMs = m_asyncPoolStallWaitMs;
    // A waiting call keeps its place while the pool gives states back: it is
    // answered only once no state came back for the whole stall wait since
    // it began to wait. That time grows along the queue, so the calls to
    // answer are at its front.
    while (!m_waitingCalls.empty() &&
           DeadlineAfterMs(stallWaitMs, std::max(m_waitingCalls.front()->queued, m_lastAsyncGiveBack)) <= now) {
      expired.push_back(std::move(m_waitingCalls.front()));
      m_waitingCalls.pop_front();
    }
  }
  for (const std::shared_ptr<AsyncCall>& call : expired) {
    GetLuaExecutionLogger()->error("Timeout acquiring {} lua state after {}ms", "async", stallWaitMs);
    GetLuaExecutionLogger()->error("Failed to acquire async lua state for function: {}", call->function_name);
    try {
      QueueJob([this, call] { AnswerCall(*call, XLValue::Error(xlerrNA)); });
    } catch (...) {
      AnswerCall(*call, XLValue::Error(xlerrNA));
    }
  }
}

void LuauEngine::Core::SetAsyncPoolStallWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(m_waitingMutex);
  m_asyncPoolStallWaitMs = wait.count();
}

void LuauEngine::Core::ResumeThread() {
  GetLuaExecutionLogger()->debug("Resume thread started");
  while (!Stopping()) {
    {
      std::unique_lock<std::mutex> lock(m_readyMutex);
      // A notification does not shorten the wait; only the stop flag does.
      m_resumeCondition.wait_until(lock, SteadyClock::now() + kResumeScanPeriod, [this] { return Stopping(); });
    }
    if (Stopping()) break;
    // An exception that left the thread function would end the process. One failed scan is logged
    // instead, and the next period tries again.
    try {
      ScanReadyAndWaiting(SteadyClock::now());
    } catch (const std::exception& e) {
      GetLuaExecutionLogger()->error("Exception in the resume thread: {}", e.what());
    } catch (...) {
      GetLuaExecutionLogger()->error("Unknown exception in the resume thread");
    }
  }
  GetLuaExecutionLogger()->debug("Resume thread stopped");
}

}  // namespace ombrel
