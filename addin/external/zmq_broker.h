#pragma once
// ZmqBroker: the meeting point of the add-in's external-call clients and the
// worker processes. A ROUTER frontend (clients connect) and a DEALER backend
// (workers connect), bound on the loopback interface, with the ZeroMQ proxy
// between them on a thread of its own: each request reaches one worker in
// turn, with the client's routing identity in front of its frames.
//
// A second thread watches the backend's connections: a worker (a peer that
// completed the ZeroMQ handshake) that goes away may take requests with it, so
// the broker says so (`onWorkerLost`, with the count of workers left), and the
// add-in sends the calls then in flight again, or ends them when no worker is
// left to take them.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/platform.h"
#include "spdlog/logger.h"

namespace zmq {
class context_t;
class socket_t;
}  // namespace zmq

namespace ombrel {

class ZmqBroker {
 public:
  using WorkerLost = std::function<void(size_t workersLeft)>;

  ZmqBroker(std::shared_ptr<spdlog::logger> logger, std::string frontendEndpoint, std::string backendEndpoint,
            WorkerLost onWorkerLost = {});
  ~ZmqBroker();
  ZmqBroker(const ZmqBroker&) = delete;
  ZmqBroker& operator=(const ZmqBroker&) = delete;

  // True once both sockets are bound and the proxy runs (or already ran).
  bool Start();
  // Ends the proxy, waits for its threads, closes the sockets and ends the
  // context; nothing when not running. Not under the loader lock.
  void Stop();
  // The unload path's release: ends the proxy and leaves what would have to be
  // waited for (threads, context, the module pin). Never blocks.
  void ReleaseForUnload() noexcept;

  bool Running() const { return m_running.load(); }
  const std::string& FrontendEndpoint() const { return m_frontendEndpoint; }
  const std::string& BackendEndpoint() const { return m_backendEndpoint; }

 private:
  void ProxyLoop();
  void WatchLoop();
  void CloseAll() noexcept;

  std::shared_ptr<spdlog::logger> m_logger;
  std::string m_frontendEndpoint;
  std::string m_backendEndpoint;
  WorkerLost m_onWorkerLost;
  std::unique_ptr<zmq::context_t> m_context;
  std::unique_ptr<zmq::socket_t> m_frontend;
  std::unique_ptr<zmq::socket_t> m_backend;
  std::unique_ptr<zmq::socket_t> m_watch;  // the backend's connection events
  std::atomic<bool> m_running{false};
  std::thread m_proxyThread;
  std::thread m_watchThread;
  platform::ModuleHandle m_pin = nullptr;
};

// The add-in's broker, filled by the open routine.
extern std::unique_ptr<ZmqBroker> g_broker;

}  // namespace ombrel
