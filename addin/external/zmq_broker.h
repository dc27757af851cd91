#pragma once
// ZmqBroker: the meeting point of the add-in's external-call clients and the
// worker processes. A ROUTER frontend (clients connect) and a DEALER backend
// (workers connect), bound on the loopback interface, and a loop of its own
// between them on one thread: each request reaches one worker in turn, with
// the client's routing identity in front of its frames, and whatever a worker
// sends back through the backend goes to the client it names.
//
// The loop also watches the backend's connections, and counts as workers the
// peers that completed the ZeroMQ handshake. A request that comes while no
// worker is connected waits in the broker (once: the same header waiting
// already is enough) for at most `workerWait`; one that waited that long is
// given up, and the owner is told which (`unserved`). A worker that goes away
// may take requests with it: the owner is told (`workerLost`, with the count
// of workers left) and may send the calls then in flight again. The owner's
// hooks run on a thread of the broker's own, never on the loop.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "spdlog/logger.h"

namespace zmq {
class context_t;
class socket_t;
}  // namespace zmq

namespace ombrel {

class BrokerNotices;

// How long a request waits at the broker for a worker to connect: long
// enough for a worker that is starting up, a Python worker on a busy machine
// included.
inline constexpr std::chrono::milliseconds kWorkerWait{30000};

class ZmqBroker {
 public:
  struct Hooks {
    // A worker went away with whatever requests it held.
    std::function<void(size_t workersLeft)> workerLost;
    // Requests that no worker took within the wait, by their header frames.
    std::function<void(const std::vector<std::string>& headers, std::chrono::milliseconds waited)> unserved;
  };

  ZmqBroker(std::shared_ptr<spdlog::logger> logger, std::string frontendEndpoint, std::string backendEndpoint,
            Hooks hooks = {}, std::chrono::milliseconds workerWait = kWorkerWait);
  ~ZmqBroker();
  ZmqBroker(const ZmqBroker&) = delete;
  ZmqBroker& operator=(const ZmqBroker&) = delete;

  // True once both sockets are bound and the loop runs (or already ran).
  bool Start();
  // Ends the loop, waits for its threads, closes the sockets and ends the
  // context; nothing when not running. Not under the loader lock.
  void Stop();
  // The unload path's release: ends the loop and leaves what would have to be
  // waited for (threads, sockets, context, the module pin). Never blocks.
  void ReleaseForUnload() noexcept;

  bool Running() const { return m_running.load(); }
  const std::string& FrontendEndpoint() const { return m_frontendEndpoint; }
  const std::string& BackendEndpoint() const { return m_backendEndpoint; }
  std::chrono::milliseconds WorkerWait() const { return m_workerWait; }
  // Workers at the backend now, as the loop counts them (tests, diagnostics).
  size_t Workers() const { return m_workers->load(); }

 private:
  void ProxyLoop();
  void CloseAll() noexcept;

  std::shared_ptr<spdlog::logger> m_logger;
  std::string m_frontendEndpoint;
  std::string m_backendEndpoint;
  Hooks m_hooks;
  std::chrono::milliseconds m_workerWait;
  std::unique_ptr<zmq::context_t> m_context;
  std::unique_ptr<zmq::socket_t> m_frontend;
  std::unique_ptr<zmq::socket_t> m_backend;
  std::unique_ptr<zmq::socket_t> m_watch;  // the backend's connection events
  std::unique_ptr<BrokerNotices> m_notices;
  // Shared with the loop, which may outlive the broker on the unload path.
  std::shared_ptr<std::atomic<size_t>> m_workers = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<bool> m_running{false};
  std::thread m_proxyThread;
  platform::ModuleHandle m_pin = nullptr;
};

// The add-in's broker, filled by the open routine.
extern std::unique_ptr<ZmqBroker> g_broker;

}  // namespace ombrel
