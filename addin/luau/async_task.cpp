/*
 * Turns the parameters that a yielding async call left in the registry into a task object that
 * owns copies of them. CreateTask picks the maker by yield reason. An HTTP task must then run
 * Execute before its ready time and results mean anything, while a sleep task has its deadline
 * from construction on.
 */
#include "addin/luau/async_task.h"

#include <utility>

#include "addin/luau/async_library.h"
#include "addin/luau/script_library.h"
#include "addin/luau/sleep_duration.h"
#include "lua.h"

namespace ombrel {
namespace {

// The registry's text under `key` (its bytes, by length); empty when absent.
std::string RegistryText(lua_State* L, const char* key) {
  std::string text;
  lua_getfield(L, LUA_REGISTRYINDEX, key);
  // The type is tested first because lua_tolstring would also convert a number; here a number
  // counts as absent. The bytes are copied before the pop, while the stack still holds the string.
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t length = 0;
    const char* bytes = lua_tolstring(L, -1, &length);
    text.assign(bytes, length);
  }
  lua_pop(L, 1);
  return text;
}

}  // namespace

// The deadline counts from construction, so time spent queued before a worker takes the task is
// part of the sleep.
SleepTask::SleepTask(double seconds)
    : m_seconds(seconds), m_deadline(DeadlineAfterMs(SleepMilliseconds(seconds))) {}

HttpTask::HttpTask(std::string method, std::string url, std::string body, std::string contentType,
                   HttpExecutor executor)
    : m_method(std::move(method)),
      m_url(std::move(url)),
      m_body(std::move(body)),
      m_contentType(std::move(contentType)),
      m_executor(std::move(executor)) {}

void HttpTask::Execute() {
  m_success = m_executor(m_method, m_url, m_body, m_contentType, m_status, m_response, m_error);
  // Set on failure too. Until then the ready time is time_point::max(), so the coroutine cannot
  // come due before the exchange has ended.
  m_readyTime = SteadyClock::now();
}

int HttpTask::PushResults(lua_State* coroutine) {
  return PushHttpResult(coroutine, m_success, m_success ? m_status : 0, m_response, m_error);
}

std::unique_ptr<AsyncTask> CreateSleepTask(lua_State* coroutine) {
  lua_getfield(coroutine, LUA_REGISTRYINDEX, kSleepDurationKey);
  // Anything but a number counts as a sleep of 0 seconds.
  const double seconds = lua_type(coroutine, -1) == LUA_TNUMBER ? lua_tonumber(coroutine, -1) : 0.0;
  lua_pop(coroutine, 1);
  // async.sleep refuses these already; a duration that cannot be slept makes no task.
  if (SleepDurationError(seconds) != nullptr) return nullptr;
  return std::make_unique<SleepTask>(seconds);
}

std::unique_ptr<AsyncTask> CreateHttpTask(lua_State* coroutine, const HttpExecutor& executor) {
  std::string method = RegistryText(coroutine, kHttpMethodKey);
  std::string url = RegistryText(coroutine, kHttpUrlKey);
  std::string body;
  std::string contentType = "application/json";
  // Body and content type are read for POST alone; other methods go out with an empty body
  // whatever the registry holds.
  if (method == "POST") {
    body = RegistryText(coroutine, kHttpBodyKey);
    lua_getfield(coroutine, LUA_REGISTRYINDEX, kHttpContentTypeKey);
    // Only nil keeps the JSON default: an empty string set by the script stays empty.
    const bool present = !lua_isnil(coroutine, -1);
    lua_pop(coroutine, 1);
    if (present) contentType = RegistryText(coroutine, kHttpContentTypeKey);
  }
  return std::make_unique<HttpTask>(std::move(method), std::move(url), std::move(body), std::move(contentType),
                                    executor);
}

std::unique_ptr<AsyncTask> CreateTask(lua_State* coroutine, int reason, const HttpExecutor& executor) {
  switch (reason) {
    case kYieldSleep: return CreateSleepTask(coroutine);
    case kYieldHttp: return CreateHttpTask(coroutine, executor);
    default: return nullptr;
  }
}

}  // namespace ombrel
