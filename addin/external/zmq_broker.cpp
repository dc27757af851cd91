#include "addin/external/zmq_broker.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>

#include "addin/external/zmq_broker_peers.h"
#include "zmq.hpp"

namespace ombrel {
namespace {

int ModuleAnchor;

constexpr int kIoThreads = 2;

void Terminate(std::unique_ptr<zmq::context_t>& context) noexcept {
  try {
    context.reset();  // zmq_ctx_term, repeated while interrupted
  } catch (...) {
  }
}

}  // namespace

std::unique_ptr<ZmqBroker> g_broker;

ZmqBroker::ZmqBroker(std::shared_ptr<spdlog::logger> logger, std::string frontendEndpoint,
                     std::string backendEndpoint, WorkerLost onWorkerLost)
    : m_logger(std::move(logger)),
      m_frontendEndpoint(std::move(frontendEndpoint)),
      m_backendEndpoint(std::move(backendEndpoint)),
      m_onWorkerLost(std::move(onWorkerLost)) {}

ZmqBroker::~ZmqBroker() {
  // A running broker pins the module, so this never runs under the loader lock.
  Stop();
  CloseAll();
}

bool ZmqBroker::Start() {
  if (m_running.load()) {
    m_logger->warn("ROUTER already running");
    return true;
  }
  try {
    // One I/O thread for each side: requests are read from the add-in's
    // connection while earlier ones are written to the workers.
    m_context = std::make_unique<zmq::context_t>(kIoThreads, 1023);
    m_frontend = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::router);
    m_frontend->set(zmq::sockopt::linger, 0);
    m_frontend->bind(m_frontendEndpoint);
    m_logger->info("Frontend ROUTER bound to {} (the add-in's external-call clients connect here)",
                   m_frontendEndpoint);
    m_backend = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::dealer);
    m_backend->set(zmq::sockopt::linger, 0);
    m_backend->bind(m_backendEndpoint);
    m_logger->info("Backend DEALER bound to {} (Python workers connect here)", m_backendEndpoint);
    const std::string watch = "inproc://ombrel-broker-backend-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    constexpr int kEvents = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                            ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                            ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
    if (zmq_socket_monitor(m_backend->handle(), watch.c_str(), kEvents) != 0) {
      throw zmq::error_t();
    }
    m_watch = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::pair);
    m_watch->set(zmq::sockopt::linger, 0);
    m_watch->connect(watch);
  } catch (const zmq::error_t& e) {
    m_logger->error("Failed to start ROUTER-DEALER broker: {}", e.what());
    m_running.store(false);
    return false;
  }
  m_pin = platform::PinModule(&ModuleAnchor);
  m_running.store(true);
  try {
    m_watchThread = std::thread([this] { WatchLoop(); });
    m_proxyThread = std::thread([this] { ProxyLoop(); });
  } catch (...) {
    Stop();
    throw;
  }
  m_logger->info("ROUTER-DEALER broker started successfully");
  return true;
}

void ZmqBroker::ProxyLoop() {
  m_logger->debug("ROUTER-DEALER broker loop started");
  m_logger->info("Broker ready - forwarding between frontend and backend");
  try {
    zmq::proxy(*m_frontend, *m_backend);
  } catch (const zmq::error_t& e) {
    if (e.num() == ETERM) {
      m_logger->info("Broker proxy terminated");
    } else {
      m_logger->error("Broker proxy error: {}", e.what());
    }
  }
  m_logger->debug("ROUTER-DEALER broker loop exiting");
}

void ZmqBroker::WatchLoop() {
  // The event's value is the connection's socket for an acceptance and a
  // disconnection, and nothing that names the connection for a handshake.
  BackendPeers peers;
  try {
    for (;;) {
      zmq::message_t event;
      zmq::message_t endpoint;
      if (!m_watch->recv(event) || !event.more() || !m_watch->recv(endpoint)) continue;
      if (event.size() < 6) continue;
      std::uint16_t id = 0;
      std::uint32_t value = 0;
      std::memcpy(&id, event.data(), sizeof id);
      std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof id, sizeof value);
      switch (id) {
        case ZMQ_EVENT_ACCEPTED:
          peers.Accepted(value);
          break;
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
          peers.HandshakeSucceeded();
          m_logger->info("A worker joined the broker's backend; {} worker(s)", peers.Workers());
          break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
          peers.HandshakeFailed();
          break;
        case ZMQ_EVENT_DISCONNECTED:
          if (const std::optional<size_t> left = peers.Disconnected(value)) {
            m_logger->warn("A worker left the broker's backend; {} worker(s) left", *left);
            if (m_onWorkerLost) m_onWorkerLost(*left);
          }
          break;
        default:
          break;
      }
    }
  } catch (const zmq::error_t& e) {
    if (e.num() != ETERM) m_logger->error("Broker's worker watch ended: {}", e.what());
  } catch (const std::exception& e) {
    m_logger->error("Broker's worker watch ended: {}", e.what());
  }
}

void ZmqBroker::Stop() {
  if (!m_running.load()) return;
  m_logger->info("Stopping ROUTER...");
  m_running.store(false);
  m_context->shutdown();  // the proxy's and the watch's blocked calls fail with ETERM
  if (m_proxyThread.joinable()) m_proxyThread.join();
  if (m_watchThread.joinable()) m_watchThread.join();
  CloseAll();
  platform::UnpinModule(m_pin);
  m_pin = nullptr;
  m_logger->info("ROUTER-DEALER broker stopped");
}

void ZmqBroker::CloseAll() noexcept {
  // The backend's last events go to the watch socket, which is closed after it.
  m_frontend.reset();
  m_backend.reset();
  m_watch.reset();
  Terminate(m_context);
}

void ZmqBroker::ReleaseForUnload() noexcept {
  if (!m_running.exchange(false)) return;
  try {
    m_context->shutdown();
  } catch (...) {
  }
  // The threads may still be on their way out, using the sockets: everything
  // they need is left, and so is the pin that keeps their code mapped.
  if (m_proxyThread.joinable()) m_proxyThread.detach();
  if (m_watchThread.joinable()) m_watchThread.detach();
  (void)m_watch.release();
  (void)m_frontend.release();
  (void)m_backend.release();
  (void)m_context.release();
}

}  // namespace ombrel
