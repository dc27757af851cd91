#include "addin/external/zmq_broker.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>

#include "addin/external/broker_backlog.h"
#include "addin/external/broker_notices.h"
#include "addin/external/zmq_broker_peers.h"
#include "zmq.hpp"

namespace ombrel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int ModuleAnchor;

// One I/O thread for each side: requests are read from the add-in's
// connection while earlier ones are written to the workers. Each socket's
// connections are kept on its own thread (ZMQ_AFFINITY), the backend's all on
// one, so that its monitor's events come in one order (see BackendPeers).
constexpr int kIoThreads = 2;
constexpr std::uint64_t kFrontendThread = 1;
constexpr std::uint64_t kBackendThread = 2;

// Messages taken from one socket before the others are looked at.
constexpr size_t kBurst = 256;
// Requests the broker keeps waiting at most; past that it reads no more, and
// the clients' sends wait (and time out) as they would at a full queue.
constexpr size_t kMaxBacklog = 100000;
// A worker's connection leaves the backend's list a moment after the monitor
// reports it gone (a sending socket looks at such news only every millisecond
// or so); a request written to it in between is lost with it. Requests wait
// this long after a worker left.
constexpr auto kSettle = 100ms;

constexpr int kEvents = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                        ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                        ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

void Terminate(std::unique_ptr<zmq::context_t>& context) noexcept {
  try {
    context.reset();  // zmq_ctx_term, repeated while interrupted
  } catch (...) {
  }
}

long long SecondsOf(std::chrono::milliseconds wait) { return (wait.count() + 999) / 1000; }

// The loop between the sockets, on the broker's thread. It uses only what it
// is given, which outlives it on the unload path.
class Forwarder {
 public:
  using Request = BrokerBacklog::Request;

  Forwarder(zmq::socket_t& frontend, zmq::socket_t& backend, zmq::socket_t& watch,
            std::shared_ptr<spdlog::logger> log, BrokerNotices& notices, ZmqBroker::Hooks hooks,
            std::chrono::milliseconds wait, std::shared_ptr<std::atomic<size_t>> workers)
      : m_frontend(frontend),
        m_backend(backend),
        m_watch(watch),
        m_log(std::move(log)),
        m_notices(notices),
        m_hooks(std::move(hooks)),
        m_wait(wait),
        m_workers(std::move(workers)),
        m_noWorkerSince(Clock::now()) {}

  // Until the context is shut down (a zmq::error_t, ETERM).
  void Run() {
    for (;;) {
      Clock::time_point now = Clock::now();
      if (Open(now)) {
        DealOut();
      } else {
        Expire(now);
      }
      const bool waiting = m_stalled || !m_backlog.Empty();
      const bool open = Open(now);
      const bool readRequests = !m_stalled && (m_backlog.Empty() || !open) && m_backlog.Size() < kMaxBacklog;
      zmq_pollitem_t items[] = {
          {m_watch.handle(), 0, ZMQ_POLLIN, 0},
          {m_backend.handle(), 0, static_cast<short>(ZMQ_POLLIN | (open && waiting ? ZMQ_POLLOUT : 0)), 0},
          {m_frontend.handle(), 0, static_cast<short>(readRequests ? ZMQ_POLLIN : 0), 0},
      };
      if (zmq_poll(items, 3, Timeout(now)) < 0) {
        if (zmq_errno() == EINTR) continue;
        throw zmq::error_t();
      }
      now = Clock::now();
      if (items[0].revents & ZMQ_POLLIN) TakeEvents(now);
      if (items[1].revents & ZMQ_POLLIN) ForwardReplies();
      if (items[2].revents & ZMQ_POLLIN) TakeRequests(now);
    }
  }

 private:
  // Whether requests go to the backend now.
  bool Open(Clock::time_point now) const { return m_peers.Workers() > 0 && now >= m_holdUntil; }

  long Timeout(Clock::time_point now) const {
    std::optional<Clock::time_point> wake;
    if (m_peers.Workers() > 0) {
      if (now < m_holdUntil && (m_stalled || !m_backlog.Empty())) wake = m_holdUntil;
    } else if (!m_backlog.Empty()) {
      wake = m_backlog.FirstDeadline(m_noWorkerSince, m_wait);
    }
    if (!wake) return -1;
    if (*wake <= now) return 0;
    return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count());
  }

  static bool Receive(zmq::socket_t& socket, Request& request) {
    request.clear();
    request.emplace_back();
    if (!socket.recv(request.back(), zmq::recv_flags::dontwait)) return false;
    while (request.back().more()) {
      request.emplace_back();
      (void)socket.recv(request.back());  // a message arrives whole
    }
    return true;
  }

  // Hands the request to a worker; false, with the request kept, when the
  // backend cannot take it now.
  bool Deliver(Request& request) {
    const auto send = [&](size_t i) {
      zmq::message_t frame;
      frame.copy(request[i]);  // the request stays whole until it is gone
      const bool last = i + 1 == request.size();
      return m_backend.send(frame, last ? zmq::send_flags::dontwait
                                        : zmq::send_flags::dontwait | zmq::send_flags::sndmore).has_value();
    };
    for (size_t i = 0; i < request.size(); ++i) {
      if (send(i)) continue;
      // A connection that went within the message: libzmq drops the rest of
      // it, which is sent to end that; the request goes again later.
      for (size_t j = i + 1; j < request.size(); ++j) (void)send(j);
      return false;
    }
    return true;
  }

  void DealOut() {
    if (m_stalled) {
      if (!Deliver(m_request)) return;
      m_stalled = false;
    }
    while (!m_backlog.Empty()) {
      if (!Deliver(m_backlog.Front())) return;
      m_backlog.PopFront();
    }
  }

  void Keep(Request& request, Clock::time_point now) {
    if (!m_backlog.Add(request, now)) {
      if (m_log->should_log(spdlog::level::debug) && request.size() > 1) {
        m_log->debug("Broker: '{}' already waits for a worker; not kept twice", request[1].to_string_view());
      }
      return;
    }
    if (m_peers.Workers() == 0 && !m_toldWaiting) {
      m_toldWaiting = true;
      m_log->warn("No worker at the broker's backend: requests wait up to {} s for one", SecondsOf(m_wait));
    }
  }

  void TakeRequests(Clock::time_point now) {
    for (size_t n = 0; n < kBurst; ++n) {
      if (!Receive(m_frontend, m_request)) return;
      if (Open(now) && m_backlog.Empty()) {
        if (Deliver(m_request)) continue;
        m_stalled = true;  // the workers' queues are full: nothing more is read until this one goes
        return;
      }
      Keep(m_request, now);
    }
  }

  // Whatever a worker sends back goes to the client its first frame names; a
  // ROUTER drops what it cannot route.
  void ForwardReplies() {
    for (size_t n = 0; n < kBurst; ++n) {
      zmq::message_t frame;
      if (!m_backend.recv(frame, zmq::recv_flags::dontwait)) return;
      for (;;) {
        const bool more = frame.more();
        (void)m_frontend.send(frame, more ? zmq::send_flags::dontwait | zmq::send_flags::sndmore
                                          : zmq::send_flags::dontwait);
        if (!more) break;
        (void)m_backend.recv(frame);
      }
    }
  }

  void Expire(Clock::time_point now) {
    if (m_peers.Workers() > 0 || m_backlog.Empty()) return;
    std::vector<std::string> headers = m_backlog.TakeExpired(now, m_noWorkerSince, m_wait);
    if (headers.empty()) return;
    m_log->warn("{} request(s) found no worker at the broker's backend within {} s", headers.size(),
                SecondsOf(m_wait));
    if (m_hooks.unserved) {
      Notify([hook = m_hooks.unserved, headers = std::move(headers), wait = m_wait] { hook(headers, wait); });
    }
  }

  // The event's value is the connection's socket for an acceptance and a
  // disconnection, and nothing that names the connection for a handshake.
  void TakeEvents(Clock::time_point now) {
    for (size_t n = 0; n < kBurst; ++n) {
      zmq::message_t event;
      if (!m_watch.recv(event, zmq::recv_flags::dontwait)) return;
      if (event.more()) {
        zmq::message_t endpoint;
        do {
          if (!m_watch.recv(endpoint)) break;
        } while (endpoint.more());
      }
      if (event.size() < 6) continue;
      std::uint16_t id = 0;
      std::uint32_t value = 0;
      std::memcpy(&id, event.data(), sizeof id);
      std::memcpy(&value, static_cast<const char*>(event.data()) + sizeof id, sizeof value);
      switch (id) {
        case ZMQ_EVENT_ACCEPTED:
          m_peers.Accepted(value);
          break;
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
          m_peers.HandshakeSucceeded();
          m_toldWaiting = false;
          m_log->info("A worker joined the broker's backend; {} worker(s)", m_peers.Workers());
          break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
          m_peers.HandshakeFailed();
          break;
        case ZMQ_EVENT_DISCONNECTED:
          if (const std::optional<size_t> left = m_peers.Disconnected(value)) WorkerLeft(*left, now);
          break;
        default:
          break;
      }
      m_workers->store(m_peers.Workers());
    }
  }

  void WorkerLeft(size_t left, Clock::time_point now) {
    m_log->warn("A worker left the broker's backend; {} worker(s) left", left);
    m_holdUntil = now + kSettle;
    if (left == 0) {
      m_noWorkerSince = now;
      if (m_stalled) {
        m_stalled = false;
        Keep(m_request, now);
      }
    }
    if (m_hooks.workerLost) {
      Notify([hook = m_hooks.workerLost, left] { hook(left); });
    }
  }

  template <typename Notice>
  void Notify(Notice notice) {
    m_notices.Post([notice = std::move(notice), log = m_log] {
      try {
        notice();
      } catch (const std::exception& e) {
        log->error("The broker's owner failed to handle a notice: {}", e.what());
      } catch (...) {
        log->error("The broker's owner failed to handle a notice");
      }
    });
  }

  zmq::socket_t& m_frontend;
  zmq::socket_t& m_backend;
  zmq::socket_t& m_watch;
  std::shared_ptr<spdlog::logger> m_log;
  BrokerNotices& m_notices;
  const ZmqBroker::Hooks m_hooks;
  const std::chrono::milliseconds m_wait;
  std::shared_ptr<std::atomic<size_t>> m_workers;

  BackendPeers m_peers;
  BrokerBacklog m_backlog;
  Request m_request;       // the request read last
  bool m_stalled = false;  // m_request waits for room at the workers
  bool m_toldWaiting = false;
  Clock::time_point m_holdUntil{};
  Clock::time_point m_noWorkerSince;
};

}  // namespace

std::unique_ptr<ZmqBroker> g_broker;

ZmqBroker::ZmqBroker(std::shared_ptr<spdlog::logger> logger, std::string frontendEndpoint,
                     std::string backendEndpoint, Hooks hooks, std::chrono::milliseconds workerWait)
    : m_logger(std::move(logger)),
      m_frontendEndpoint(std::move(frontendEndpoint)),
      m_backendEndpoint(std::move(backendEndpoint)),
      m_hooks(std::move(hooks)),
      m_workerWait(workerWait) {}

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
    m_context = std::make_unique<zmq::context_t>(kIoThreads, 1023);
    m_frontend = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::router);
    m_frontend->set(zmq::sockopt::linger, 0);
    m_frontend->set(zmq::sockopt::affinity, kFrontendThread);
    m_frontend->bind(m_frontendEndpoint);
    m_logger->info("Frontend ROUTER bound to {} (the add-in's external-call clients connect here)",
                   m_frontendEndpoint);
    m_backend = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::dealer);
    m_backend->set(zmq::sockopt::linger, 0);
    m_backend->set(zmq::sockopt::affinity, kBackendThread);
    // Watched before it binds, so that no connection goes uncounted.
    const std::string watch = "inproc://ombrel-broker-backend-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    if (zmq_socket_monitor(m_backend->handle(), watch.c_str(), kEvents) != 0) throw zmq::error_t();
    m_watch = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::pair);
    m_watch->set(zmq::sockopt::linger, 0);
    m_watch->connect(watch);
    m_backend->bind(m_backendEndpoint);
    m_logger->info("Backend DEALER bound to {} (Python workers connect here)", m_backendEndpoint);
  } catch (const zmq::error_t& e) {
    m_logger->error("Failed to start ROUTER-DEALER broker: {}", e.what());
    m_running.store(false);
    return false;
  }
  m_pin = platform::PinModule(&ModuleAnchor);
  m_running.store(true);
  try {
    m_notices = std::make_unique<BrokerNotices>();
    m_proxyThread = std::thread([this] { ProxyLoop(); });
  } catch (...) {
    Stop();
    throw;
  }
  m_logger->info("ROUTER-DEALER broker started successfully");
  return true;
}

void ZmqBroker::ProxyLoop() {
  // Copies: on the unload path the loop may end after the broker is gone.
  const std::shared_ptr<spdlog::logger> log = m_logger;
  Forwarder forwarder(*m_frontend, *m_backend, *m_watch, log, *m_notices, m_hooks, m_workerWait, m_workers);
  log->debug("ROUTER-DEALER broker loop started");
  log->info("Broker ready - forwarding between frontend and backend");
  try {
    forwarder.Run();
  } catch (const zmq::error_t& e) {
    if (e.num() == ETERM) {
      log->info("Broker proxy terminated");
    } else {
      log->error("Broker proxy error: {}", e.what());
    }
  } catch (const std::exception& e) {
    log->error("Broker proxy error: {}", e.what());
  }
  log->debug("ROUTER-DEALER broker loop exiting");
}

void ZmqBroker::Stop() {
  if (!m_running.load()) return;
  m_logger->info("Stopping ROUTER...");
  m_running.store(false);
  m_context->shutdown();  // the loop's blocked calls fail with ETERM
  if (m_proxyThread.joinable()) m_proxyThread.join();
  if (m_notices) m_notices->Stop();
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
  m_notices.reset();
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
  if (m_notices) m_notices->Abandon();
  (void)m_notices.release();
  (void)m_watch.release();
  (void)m_frontend.release();
  (void)m_backend.release();
  (void)m_context.release();
}

}  // namespace ombrel
