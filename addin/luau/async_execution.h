#pragma once
// One asynchronous call that holds a state of the asynchronous pool, from its
// first run to its end, and the coroutine helpers of the asynchronous road.
#include <memory>
#include <string>
#include <vector>

#include "addin/luau/async_task.h"
#include "addin/rtd/async_result_callback.h"
#include "addin/shell/xl_value.h"

struct lua_State;

namespace ombrel {

struct PooledState;

struct AsyncExecution {
  lua_State* state = nullptr;      // held until the clean-up
  lua_State* coroutine = nullptr;  // runs the script function
  std::string function_name;
  AsyncResultCallback callback;
  std::unique_ptr<AsyncTask> task;  // what the coroutine waits for; replaced at every yield
  int registry_ref = -1;            // keeps `coroutine` alive; -1 until taken

  PooledState* entry = nullptr;  // the pool entry of `state`
  bool delivered = false;        // the callback has been called
  bool cleaned_up = false;
};

// Pushes ombrel._funcs[name] and the arguments onto the coroutine; raises a
// Luau error (outside a protected call: an exception) when the function or
// its tables are missing.
void PushFunctionAndArgs(lua_State* coroutine, const std::string& functionName, const std::vector<XLValue>& args);

// The result of a finished coroutine: its top value converted (the last of
// several), nil when it returned nothing; the value is popped. Never reads
// below the coroutine's stack base.
void TakeCoroutineResult(XLValue& result, lua_State* coroutine);

// The reason a coroutine yielded with: the integer value of a number or
// numeric string on top (popped); 0 otherwise (nothing popped).
int GetYieldReason(lua_State* coroutine);

}  // namespace ombrel
