#pragma once
// What an asynchronous execution waits for after a yield: a sleep or an HTTP
// request, made from the parameters the async library left in the registry.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "addin/luau/steady_deadline.h"

struct lua_State;

namespace ombrel {

// The reasons the async library yields with.
inline constexpr int kYieldSleep = 1;
inline constexpr int kYieldHttp = 2;

class AsyncTask {
 public:
  virtual ~AsyncTask() = default;
  // The task's work, on a worker thread, before the coroutine may resume.
  virtual void Execute() = 0;
  // Pushes the results of the yielding call onto the coroutine; their count.
  virtual int PushResults(lua_State* coroutine) = 0;
  // From when the coroutine may be resumed.
  virtual SteadyClock::time_point GetReadyTime() const = 0;
  // The task's word in messages.
  virtual const char* GetName() const = 0;
};

class SleepTask : public AsyncTask {
 public:
  // Ready `seconds` from now, in whole milliseconds (truncated).
  explicit SleepTask(double seconds);
  void Execute() override {}
  int PushResults(lua_State*) override { return 0; }
  SteadyClock::time_point GetReadyTime() const override { return m_deadline; }
  const char* GetName() const override { return "sleep"; }
  double Seconds() const { return m_seconds; }

 private:
  double m_seconds;
  SteadyClock::time_point m_deadline;
};

// One blocking HTTP exchange, with HttpRequest's form.
using HttpExecutor = std::function<bool(const std::string& method, const std::string& url, const std::string& body,
                                        const std::string& contentType, std::uint32_t& status,
                                        std::string& responseBody, std::string& error)>;

class HttpTask : public AsyncTask {
 public:
  HttpTask(std::string method, std::string url, std::string body, std::string contentType, HttpExecutor executor);
  // Runs the exchange; ready from the moment it ended.
  void Execute() override;
  // One table: `status` and `body`, or `status` 0 and `error`.
  int PushResults(lua_State* coroutine) override;
  SteadyClock::time_point GetReadyTime() const override { return m_readyTime; }
  const char* GetName() const override { return "http"; }

  const std::string& Method() const { return m_method; }
  const std::string& Url() const { return m_url; }
  const std::string& Body() const { return m_body; }
  const std::string& ContentType() const { return m_contentType; }

 private:
  std::string m_method;
  std::string m_url;
  std::string m_body;
  std::string m_contentType;
  HttpExecutor m_executor;
  bool m_success = false;
  std::uint32_t m_status = 0;
  std::string m_response;
  std::string m_error;
  SteadyClock::time_point m_readyTime = SteadyClock::time_point::max();
};

// The task for a yield with `reason`, from the registry of the coroutine's
// state; none for a reason that names no task or parameters that make none.
std::unique_ptr<AsyncTask> CreateTask(lua_State* coroutine, int reason, const HttpExecutor& executor);
std::unique_ptr<AsyncTask> CreateSleepTask(lua_State* coroutine);
std::unique_ptr<AsyncTask> CreateHttpTask(lua_State* coroutine, const HttpExecutor& executor);

}  // namespace ombrel
