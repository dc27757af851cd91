#pragma once
// The `async` table of the asynchronous states: sleep, http_get and http_post,
// which leave their parameters in the registry and yield the coroutine to the
// engine. Each marks its yield with the yielding coroutine, so the engine can
// tell its own yields from a script's coroutine.yield.
struct lua_State;

namespace ombrel {

inline constexpr const char* kSleepDurationKey = "__sleep_duration";
inline constexpr const char* kHttpUrlKey = "__http_url";
inline constexpr const char* kHttpMethodKey = "__http_method";
inline constexpr const char* kHttpBodyKey = "__http_body";
inline constexpr const char* kHttpContentTypeKey = "__http_content_type";

// Each does nothing unless `async`; otherwise sets its fields of the global
// `async`, which it creates when absent.
void InstallAsyncSleep(lua_State* L, bool async);
void InstallAsyncHttp(lua_State* L, bool async);

// Whether the latest yield in `state` was the async library's, made by
// `coroutine`; the mark is cleared either way.
bool TakeYieldMark(lua_State* state, lua_State* coroutine);
// Drops any mark left in `state`.
void ClearYieldMark(lua_State* state);

}  // namespace ombrel
