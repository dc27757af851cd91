#include "addin/luau/async_library.h"

#include "addin/luau/async_task.h"
#include "addin/luau/sleep_duration.h"
#include "lua.h"
#include "lualib.h"

namespace ombrel {
namespace {

constexpr const char* kYieldMarkKey = "__async_yield";

// Marks the yield as the library's, naming the yielding coroutine, and yields
// `reason`. A call that cannot yield (a metamethod, the main thread) fails
// before it leaves a mark.
int YieldToEngine(lua_State* L, int reason) {
  if (!lua_isyieldable(L)) luaL_error(L, "attempt to yield across metamethod/C-call boundary");
  lua_pushlightuserdata(L, L);
  lua_setfield(L, LUA_REGISTRYINDEX, kYieldMarkKey);
  lua_pushinteger(L, reason);
  return lua_yield(L, 1);
}

// Stores argument `index`, a string or a number made string (length-counted),
// under `key`.
void StoreText(lua_State* L, int index, const char* key) {
  luaL_checklstring(L, index, nullptr);
  lua_pushvalue(L, index);
  lua_setfield(L, LUA_REGISTRYINDEX, key);
}

int AsyncSleep(lua_State* L) {
  const double seconds = luaL_checknumber(L, 1);
  if (const char* error = SleepDurationError(seconds)) luaL_error(L, "%s", error);
  lua_pushnumber(L, seconds);
  lua_setfield(L, LUA_REGISTRYINDEX, kSleepDurationKey);
  return YieldToEngine(L, kYieldSleep);
}

int AsyncHttpGet(lua_State* L) {
  StoreText(L, 1, kHttpUrlKey);
  lua_pushliteral(L, "GET");
  lua_setfield(L, LUA_REGISTRYINDEX, kHttpMethodKey);
  return YieldToEngine(L, kYieldHttp);
}

int AsyncHttpPost(lua_State* L) {
  StoreText(L, 1, kHttpUrlKey);
  StoreText(L, 2, kHttpBodyKey);
  if (lua_isnoneornil(L, 3)) {
    lua_pushliteral(L, "application/json");
    lua_setfield(L, LUA_REGISTRYINDEX, kHttpContentTypeKey);
  } else {
    StoreText(L, 3, kHttpContentTypeKey);
  }
  lua_pushliteral(L, "POST");
  lua_setfield(L, LUA_REGISTRYINDEX, kHttpMethodKey);
  return YieldToEngine(L, kYieldHttp);
}

// Pushes the global `async`, made a new table when it is nil.
void PushAsyncTable(lua_State* L) {
  lua_getfield(L, LUA_GLOBALSINDEX, "async");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 3);
  }
}

void SetAsyncFunction(lua_State* L, const char* key, lua_CFunction fn, const char* debugName) {
  lua_pushcclosurek(L, fn, debugName, 0, nullptr);
  lua_setfield(L, -2, key);
}

}  // namespace

void InstallAsyncSleep(lua_State* L, bool async) {
  if (!async) return;
  PushAsyncTable(L);
  SetAsyncFunction(L, "sleep", &AsyncSleep, "async.sleep");
  lua_setfield(L, LUA_GLOBALSINDEX, "async");
}

void InstallAsyncHttp(lua_State* L, bool async) {
  if (!async) return;
  PushAsyncTable(L);
  SetAsyncFunction(L, "http_get", &AsyncHttpGet, "async.http_get");
  SetAsyncFunction(L, "http_post", &AsyncHttpPost, "async.http_post");
  lua_setfield(L, LUA_GLOBALSINDEX, "async");
}

bool TakeYieldMark(lua_State* state, lua_State* coroutine) {
  lua_rawgetfield(state, LUA_REGISTRYINDEX, kYieldMarkKey);
  const bool present = !lua_isnil(state, -1);
  const bool marked = present && lua_tolightuserdata(state, -1) == coroutine;
  lua_pop(state, 1);
  // Only an existing key is set to nil, which allocates nothing.
  if (present) {
    lua_pushnil(state);
    lua_rawsetfield(state, LUA_REGISTRYINDEX, kYieldMarkKey);
  }
  return marked;
}

void ClearYieldMark(lua_State* state) { TakeYieldMark(state, nullptr); }

}  // namespace ombrel
