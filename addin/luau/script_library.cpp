/*
 * Gives a Luau state the host functions its scripts call: logging by level, a sleep that blocks
 * the calling thread, and HTTP requests. SetupState drives the order: it takes the environment
 * functions out, fills the globals `log`, `sleep` and `http`, then hands over to
 * SetupOmbrelNamespace. The natives are closures without upvalues, so they keep nothing between
 * calls and work only from their arguments on the Lua stack.
 */
#include "addin/luau/script_library.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "addin/luau/async_library.h"
#include "addin/luau/http_request.h"
#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/luau_engine_core.h"
#include "addin/luau/ombrel_namespace.h"
#include "addin/luau/sleep_duration.h"
#include "lua.h"
#include "lualib.h"

namespace ombrel {
namespace {

// Text arguments end at their first zero byte.
std::string TextArgument(lua_State* L, int index) { return std::string(luaL_checkstring(L, index)); }

// The level is a template argument, so each level is a function of its own and needs no upvalue to
// know it.
template <spdlog::level::level_enum Level>
int LogFunction(lua_State* L) {
  const std::string message = TextArgument(L, 1);
  // The message is written as it is, never used as a format.
  GetLuaExecutionLogger()->log(Level, spdlog::string_view_t(message));
  return 0;
}

int Sleep(lua_State* L) {
  const double seconds = luaL_checknumber(L, 1);
  // luaL_error does not return, so the conversion below sees only checked values: the longest
  // accepted sleep, 4294967.295 s, is about 4.3e15 ns and fits 64 bits.
  if (const char* error = SleepDurationError(seconds)) luaL_error(L, "%s", error);
  using Clock = std::chrono::steady_clock;
  // Caps one wait, not the sleep: 100,000 s becomes a step of 86,400 s and then one of about
  // 13,600 s.
  constexpr std::int64_t kMaxStepMs = 86'400'000;
  // Rounded up so that the sleep is never shorter than asked: 1.5 ns becomes 2 ns.
  const auto duration = std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e9)));
  const Clock::time_point deadline = Clock::now() + duration;
  // The clock is read again each round, so a wait that ends early is followed by another; a sleep
  // of 0 does not wait at all.
  for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
    // Rounding down would turn the last 0.4 ms into waits of 0 ms and a busy loop; rounded up it
    // is one wait of 1 ms.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(remaining < kMaxStepMs ? remaining : kMaxStepMs));
  }
  return 0;
}

int HttpGet(lua_State* L) {
  const std::string url = TextArgument(L, 1);
  std::uint32_t status = 0;
  std::string body, error;
  // A failed exchange raises no Luau error: the script gets a table with `error` and has to look
  // for it.
  const bool ok = HttpRequest("GET", url, "", "application/json", status, body, error);
  return PushHttpResult(L, ok, status, body, error);
}

int HttpPost(lua_State* L) {
  const std::string url = TextArgument(L, 1);
  const std::string requestBody = TextArgument(L, 2);
  // Only the content type may be left out or nil; a missing body raises an argument error above.
  const std::string contentType(luaL_optstring(L, 3, "application/json"));
  std::uint32_t status = 0;
  std::string body, error;
  const bool ok = HttpRequest("POST", url, requestBody, contentType, status, body, error);
  return PushHttpResult(L, ok, status, body, error);
}

// Expects the target table on top of the stack and leaves it there: the closure pushed above it
// moves it to -2, and lua_setfield pops the closure.
void SetFunction(lua_State* L, const char* key, lua_CFunction fn, const char* debugName) {
  lua_pushcclosurek(L, fn, debugName, 0, nullptr);
  lua_setfield(L, -2, key);
}

}  // namespace

int PushHttpResult(lua_State* L, bool ok, std::uint32_t status, const std::string& body, const std::string& error) {
  lua_createtable(L, 0, 2);
  lua_pushnumber(L, static_cast<double>(status));
  lua_setfield(L, -2, "status");
  if (ok) {
    // Pushed with its length, so a body keeps its zero bytes, unlike the text arguments of a
    // request.
    lua_pushlstring(L, body.data(), body.size());
    lua_setfield(L, -2, "body");
  } else {
    lua_pushlstring(L, error.data(), error.size());
    lua_setfield(L, -2, "error");
  }
  return 1;
}

void InstallLogLibrary(lua_State* L) {
  lua_createtable(L, 0, 6);
  SetFunction(L, "trace", &LogFunction<spdlog::level::trace>, "trace");
  SetFunction(L, "debug", &LogFunction<spdlog::level::debug>, "debug");
  SetFunction(L, "info", &LogFunction<spdlog::level::info>, "info");
  SetFunction(L, "warn", &LogFunction<spdlog::level::warn>, "warn");
  SetFunction(L, "error", &LogFunction<spdlog::level::err>, "error");
  SetFunction(L, "critical", &LogFunction<spdlog::level::critical>, "critical");
  lua_setfield(L, LUA_GLOBALSINDEX, "log");
}

void InstallScriptLibrary(lua_State* L, bool async) {
  lua_pushcclosurek(L, &Sleep, "sleep", 0, nullptr);
  lua_setfield(L, LUA_GLOBALSINDEX, "sleep");
  lua_createtable(L, 0, 2);
  SetFunction(L, "get", &HttpGet, "http.get");
  SetFunction(L, "post", &HttpPost, "http.post");
  lua_setfield(L, LUA_GLOBALSINDEX, "http");
  InstallAsyncSleep(L, async);
  InstallAsyncHttp(L, async);
}

void RemoveEnvironmentFunctions(lua_State* L) {
  // With these a function could swap its pooled state's globals past the
  // sandbox and keep state between calls; no script gets them, not even at load.
  for (const char* name : {"setfenv", "getfenv"}) {
    lua_pushnil(L);
    lua_setfield(L, LUA_GLOBALSINDEX, name);
  }
}

// Has to run before luaL_sandbox, which makes the globals table read-only and would make these
// assignments fail.
void LuauEngine::Core::SetupState(lua_State* L, bool async) {
  RemoveEnvironmentFunctions(L);
  InstallLogLibrary(L);
  InstallScriptLibrary(L, async);
  SetupOmbrelNamespace(*this, L);
}

}  // namespace ombrel
