#pragma once
// A stand-in for the RTD server's command socket: a ROUTER on its own thread
// that records every command and answers it as the test says (or not at all,
// or late).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zmq.hpp"

namespace ombrel::test {

struct RouterReply {
  std::string status = "OK";
  std::string message;
  std::chrono::milliseconds delay{0};  // before the reply goes out
};

class TestRouter {
 public:
  // Answers each command (its frames without the identity); nothing: no reply.
  using Policy = std::function<std::optional<RouterReply>(const std::vector<std::string>& frames)>;

  explicit TestRouter(const std::string& endpoint = "tcp://127.0.0.1:*", Policy policy = {});
  ~TestRouter();

  const std::string& Endpoint() const { return m_endpoint; }
  void SetPolicy(Policy policy);
  std::vector<std::vector<std::string>> Commands() const;
  // Waits until `count` commands arrived; false after `timeout`.
  bool WaitForCommands(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void Run();

  zmq::context_t m_context;
  zmq::socket_t m_router;
  std::string m_endpoint;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  Policy m_policy;
  std::vector<std::vector<std::string>> m_commands;
  std::thread m_thread;
};

}  // namespace ombrel::test
