// Synchronous calls of script functions on the calling thread.
#include <exception>
#include <stdexcept>
#include <string>

#include "addin/luau/lua_error_text.h"
#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/lua_stack_guard.h"
#include "addin/luau/luau_engine_core.h"
#include "addin/luau/luau_value_conversion.h"
#include "common/per_thread.h"
#include "lua.h"
#include "lualib.h"

namespace ombrel {
namespace {

// Gives a synchronous state back however the call ends.
class StateReleaseGuard {
 public:
  StateReleaseGuard(StatePool& pool, PooledState& entry) : m_pool(pool), m_entry(entry) {}
  ~StateReleaseGuard() { m_pool.Release(m_entry); }
  StateReleaseGuard(const StateReleaseGuard&) = delete;
  StateReleaseGuard& operator=(const StateReleaseGuard&) = delete;

 private:
  StatePool& m_pool;
  PooledState& m_entry;
};

// One call, run as a whole inside a protected call: a Luau error anywhere in
// it (a metamethod on the lookup, memory running out while arguments are
// pushed) unwinds to lua_pcall, which leaves the state consistent for its next
// holder. A C++ exception of a conversion becomes a Luau error there too.
struct SyncCall {
  const std::string& name;
  const std::vector<XLValue>& args;
  int funcsRef;
  XLValue result;
  bool notFound = false;
};

// Pushes the state's `ombrel._funcs`; false (nothing left pushed) when absent.
bool PushFunctionsTable(lua_State* L, int funcsRef) {
  if (funcsRef >= 0) {
    if (lua_getref(L, funcsRef) == LUA_TTABLE) return true;
    lua_pop(L, 1);
    return false;
  }
  if (lua_getfield(L, LUA_GLOBALSINDEX, "ombrel") != LUA_TTABLE) {
    lua_pop(L, 1);
    return false;
  }
  if (lua_getfield(L, -1, "_funcs") != LUA_TTABLE) {
    lua_pop(L, 2);
    return false;
  }
  lua_remove(L, -2);
  return true;
}

int RunSyncCall(lua_State* L) {
  auto* call = static_cast<SyncCall*>(lua_tolightuserdata(L, 1));
  lua_settop(L, 0);
  if (!PushFunctionsTable(L, call->funcsRef)) {
    call->notFound = true;
    return 0;
  }
  lua_pushlstring(L, call->name.data(), call->name.size());
  if (lua_gettable(L, -2) != LUA_TFUNCTION) {
    call->notFound = true;
    return 0;
  }
  lua_remove(L, -2);
  const size_t count = call->args.size();
  if (count > static_cast<size_t>(LUAI_MAXCSTACK) || !lua_checkstack(L, static_cast<int>(count) + 1)) {
    luaL_error(L, "Luau stack cannot hold %d arguments", static_cast<int>(count));
  }
  for (const XLValue& arg : call->args) PushXLValue(arg, L);
  lua_call(L, static_cast<int>(count), 1);
  call->result = LuaValueToXLValue(L, -1);
  return 0;
}

// One call in a held state (the body of call_function_impl).
XLValue CallInState(PooledState& entry, const std::string& functionName, const std::vector<XLValue>& args) {
  lua_State* L = entry.state;
  const int top = lua_gettop(L);
  const size_t count = args.size();
  if (count > static_cast<size_t>(LUAI_MAXCSTACK) || !lua_checkstack(L, static_cast<int>(count) + 3)) {
    throw std::runtime_error("Luau stack cannot hold " + std::to_string(count) + " arguments");
  }
  // Direct road: the sandboxed state's `_funcs` without a metatable, where
  // reading the field can run no script code and so raise no error.
  if (entry.funcsRef >= 0 && lua_getref(L, entry.funcsRef) == LUA_TTABLE && !lua_getmetatable(L, -1)) {
    lua_pushlstring(L, functionName.data(), functionName.size());
    if (lua_rawget(L, -2) != LUA_TFUNCTION) {
      GetLuaExecutionLogger()->error("call_function_impl: function not found in Luau state: {}", functionName);
      return XLValue::Error(xlerrValue);
    }
    lua_remove(L, -2);
    for (const XLValue& arg : args) PushXLValue(arg, L);
    if (lua_pcall(L, static_cast<int>(count), 1, 0) != LUA_OK) {
      GetLuaExecutionLogger()->error("call_function_impl: error calling {}: {}", functionName, ErrorValueText(L, -1));
      return XLValue::Error(xlerrValue);
    }
    return LuaValueToXLValue(L, -1);
  }
  // Otherwise the lookup itself may run script code: all of it goes inside
  // one protected call.
  lua_settop(L, top);
  SyncCall call{functionName, args, entry.funcsRef};
  lua_getref(L, entry.callRef);
  lua_pushlightuserdata(L, &call);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    GetLuaExecutionLogger()->error("call_function_impl: error calling {}: {}", functionName, ErrorValueText(L, -1));
    return XLValue::Error(xlerrValue);
  }
  if (call.notFound) {
    GetLuaExecutionLogger()->error("call_function_impl: function not found in Luau state: {}", functionName);
    return XLValue::Error(xlerrValue);
  }
  return std::move(call.result);
}

}  // namespace

void LuauEngine::Core::PrepareSyncCalls(StateEntry& entry) {
  lua_pushcclosurek(entry.state, &RunSyncCall, "ombrel.call", 0, nullptr);
  entry.callRef = lua_ref(entry.state, -1);
  lua_pop(entry.state, 1);
}

void LuauEngine::Core::RememberFunctionsTable(StateEntry& entry) {
  lua_State* L = entry.state;
  LuaStackGuard guard(L);
  if (entry.funcsRef >= 0) {
    lua_unref(L, entry.funcsRef);
    entry.funcsRef = -1;
  }
  if (PushFunctionsTable(L, -1)) entry.funcsRef = lua_ref(L, -1);
}

bool LuauEngine::Core::IsDeclared(const std::string& name) const {
  struct KnownNames {
    std::uint64_t serial = 0;
    std::vector<std::string> names;
    size_t next = 0;
  };
  constexpr size_t kRemembered = 8;
  KnownNames& known = PerThread<KnownNames>();
  if (known.serial == m_serial) {
    for (const std::string& n : known.names) {
      if (n == name) return true;
    }
  }
  if (!m_functions.Contains(name)) return false;
  if (known.serial != m_serial) {
    known.serial = m_serial;
    known.names.clear();
    known.next = 0;
  }
  if (known.names.size() < kRemembered) {
    known.names.push_back(name);
  } else {
    known.names[known.next++ % kRemembered] = name;
  }
  return true;
}

XLValue LuauEngine::Core::ExecuteSync(const std::string& functionName, const std::vector<XLValue>& args) {
  if (!IsDeclared(functionName)) return XLValue::Error(xlerrNA);
  StateEntry* entry = AcquireSyncEntryForThread(kAcquireTimeoutMs);
  if (entry == nullptr) {
    GetLuaExecutionLogger()->error("Failed to acquire sync lua state for function: {}", functionName);
    return XLValue::Error(xlerrNA);
  }
  StateReleaseGuard release(m_syncStates, *entry);
  return call_function_impl(*entry, functionName, args);
}

XLValue LuauEngine::Core::call_function_impl(StateEntry& entry, const std::string& functionName,
                                             const std::vector<XLValue>& args) {
  // Leftovers of any exit would pile up in a pooled state.
  LuaStackGuard guard(entry.state);
  try {
    return CallInState(entry, functionName, args);
  } catch (const std::exception& e) {
    // Luau's exception reads its text from the state's stack, which the guard
    // restores and the state's next holder reuses: what goes on is a copy.
    throw std::runtime_error(e.what());
  }
}

}  // namespace ombrel
