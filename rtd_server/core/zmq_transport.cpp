#include "rtd_server/core/zmq_transport.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "common/platform.h"
#include "spdlog/spdlog.h"
#include "zmq.hpp"

namespace ombrel::rtd {
namespace {

std::atomic<bool> g_anyStarted{false};

bool IsExitError(const zmq::error_t& e) { return e.num() == ETERM || e.num() == ENOTSOCK; }

// One frame, retrying a receive interrupted by a signal.
zmq::recv_result_t RecvFrame(zmq::socket_t& socket, zmq::message_t& msg, zmq::recv_flags flags) {
  for (;;) {
    try {
      return socket.recv(msg, flags);
    } catch (const zmq::error_t& e) {
      if (e.num() != EINTR) throw;
    }
  }
}

// Sends one frame; EAGAIN is ignored, anything else throws.
void SendFrame(zmq::socket_t& socket, const std::string& bytes, zmq::send_flags flags) {
  zmq::message_t msg(bytes.data(), bytes.size());
  (void)socket.send(msg, flags);
}

}  // namespace

struct ZmqTransport::State final : TransportChannel {
  State(std::shared_ptr<spdlog::logger> l, Limits m) : logger(std::move(l)), limits(m) {}

  ~State() override {
    // Threads close their sockets before they let go of the state; a socket
    // still open here means nobody may wait on the context.
    if (router || xpub) {
      (void)router.release();
      (void)xpub.release();
      (void)context.release();
    }
  }

  void SendResponse(const std::string& clientId, const std::string& status, const std::string& message) override;
  void BroadcastMessage(const std::string& topic, const std::string& flags, const std::string& value) override;
  void RouterThread();
  void XPubThread();
  void CloseXPub();

  std::shared_ptr<spdlog::logger> logger;
  const Limits limits;
  std::unique_ptr<zmq::context_t> context;
  std::unique_ptr<zmq::socket_t> router;  // router thread only, once started
  std::unique_ptr<zmq::socket_t> xpub;    // under xpubMutex
  std::mutex xpubMutex;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::atomic<int32_t> subscriberCount{0};
  std::atomic<int> threadsAlive{0};
  CommandCallback callback;
  std::string routerEndpoint;
  std::string pubEndpoint;
};

void ZmqTransport::State::SendResponse(const std::string& clientId, const std::string& status,
                                       const std::string& message) {
  if (!router) {
    logger->debug("SendResponse: ROUTER socket not initialized");
    return;
  }
  try {
    SendFrame(*router, clientId, zmq::send_flags::sndmore);
    SendFrame(*router, status, zmq::send_flags::sndmore);
    SendFrame(*router, message, zmq::send_flags::none);
  } catch (const zmq::error_t& e) {
    logger->debug("SendResponse: Error sending response: {}", e.what());
  }
}

void ZmqTransport::State::BroadcastMessage(const std::string& topic, const std::string& flags,
                                           const std::string& value) {
  {
    std::lock_guard lock(xpubMutex);
    if (!xpub) {
      logger->debug("BroadcastMessage: PUB socket not initialized");
      return;
    }
  }
  if (subscriberCount.load() == 0) {
    logger->debug("BroadcastMessage: No subscribers yet, waiting briefly...");
    for (int i = 0; i < 20 && subscriberCount.load() == 0; ++i) {
      std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    }
    if (subscriberCount.load() != 0) {
      logger->debug("BroadcastMessage: Subscriber connected, proceeding");
    } else {
      logger->warn("BroadcastMessage: No subscribers after 200ms wait, broadcasting anyway");
    }
  }
  try {
    std::lock_guard lock(xpubMutex);
    if (!xpub) {
      logger->debug("BroadcastMessage: PUB socket not initialized");
      return;
    }
    SendFrame(*xpub, topic, zmq::send_flags::sndmore);
    SendFrame(*xpub, flags, zmq::send_flags::sndmore);
    SendFrame(*xpub, value, zmq::send_flags::none);
  } catch (const zmq::error_t& e) {
    logger->debug("BroadcastMessage: Error: {}", e.what());
    return;
  }
  logger->debug("Broadcast: topic='{}' flags='{}' value='{}' (subscribers={})", topic, flags, value,
                subscriberCount.load());
}

void ZmqTransport::State::CloseXPub() {
  std::lock_guard lock(xpubMutex);
  if (xpub) {
    xpub->close();
    xpub.reset();
    logger->debug("PUB socket closed");
  }
}

void ZmqTransport::State::RouterThread() {
  logger->debug("RouterThread started");
  std::string clientId;
  std::vector<std::string> frames;  // reused, so steady traffic allocates little
  zmq::message_t msg;
  while (!stop.load()) {
    try {
      clientId.clear();
      frames.clear();
      size_t count = 0;
      size_t bytes = 0;
      bool oversized = false;
      bool more = true;
      while (more) {
        if (!RecvFrame(*router, msg, zmq::recv_flags::none)) break;
        more = msg.more();
        ++count;
        bytes += msg.size();
        if (!oversized && (count > limits.maxFrames || bytes > limits.maxMessageBytes)) {
          oversized = true;
          std::vector<std::string>().swap(frames);
        }
        if (oversized) continue;
        if (count == 1) {
          clientId.assign(msg.data<char>(), msg.size());
        } else {
          frames.emplace_back(msg.data<char>(), msg.size());
        }
      }
      if (stop.load()) break;
      if (oversized) {
        logger->debug("Message dropped ({} frames, {} bytes over the limit)", count, bytes);
        continue;
      }
      if (count == 0) continue;
      if (count == 1) {
        logger->debug("Invalid message (too few frames)");
        continue;
      }
      logger->debug("Received {} frames from client", frames.size());
      if (callback) {
        callback(*this, clientId, frames);
      } else {
        logger->debug("No command callback set - ignoring message");
      }
    } catch (const zmq::error_t& e) {
      if (IsExitError(e)) {
        logger->debug("RouterThread exiting ({})", e.what());
        break;
      }
      logger->debug("ZeroMQ error: {}", e.what());
    } catch (const std::exception& e) {
      logger->debug("Command callback failed: {}", e.what());
    } catch (...) {
      logger->debug("Command callback failed with an unknown exception");
    }
  }
  try {
    router->close();
    router.reset();
    logger->debug("ROUTER socket closed");
  } catch (...) {
  }
  logger->debug("RouterThread stopped");
}

void ZmqTransport::State::XPubThread() {
  logger->debug("XPubThread started");
  while (!stop.load()) {
    zmq::message_t msg;
    bool received = false;
    try {
      std::lock_guard lock(xpubMutex);
      if (!xpub) {
        logger->debug("XPubThread exiting (socket closed)");
        break;
      }
      received = RecvFrame(*xpub, msg, zmq::recv_flags::dontwait).has_value();
    } catch (const zmq::error_t& e) {
      if (IsExitError(e)) {
        logger->debug("XPubThread exiting ({})", e.what());
        break;
      }
      logger->debug("XPUB ZeroMQ error: {}", e.what());
    }
    if (!received) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (stop.load()) break;
    if (msg.size() == 0) continue;
    if (msg.data<unsigned char>()[0] == 1) {
      const int32_t total = ++subscriberCount;
      logger->info("Subscriber connected (total: {})", total);
    } else {
      int32_t total = --subscriberCount;
      if (total < 0) {
        subscriberCount.store(0);
        total = 0;
      }
      logger->info("Subscriber disconnected (total: {})", total);
    }
  }
  try {
    CloseXPub();
  } catch (...) {
  }
  logger->debug("XPubThread stopped");
}

ZmqTransport::ZmqTransport(std::shared_ptr<spdlog::logger> logger, Limits limits)
    : m_state(std::make_shared<State>(logger ? std::move(logger) : spdlog::default_logger(), limits)) {}

ZmqTransport::~ZmqTransport() {
  platform::DebugOutput("[ZmqTransport] Destructor ENTRY\n");
  m_state->stop.store(true);
  m_state->running.store(false);
  if (m_state->context) {
    platform::DebugOutput("[ZmqTransport] About to call zmq_ctx_shutdown\n");
    const auto start = std::chrono::steady_clock::now();
    try {
      m_state->context->shutdown();
      const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      char buffer[128];
      std::snprintf(buffer, sizeof buffer, "[ZmqTransport] zmq_ctx_shutdown took %lld ms\n", ms);
      platform::DebugOutput(buffer);
    } catch (...) {
      platform::DebugOutput("[ZmqTransport] Exception during zmq_ctx_shutdown\n");
    }
  }
  platform::DebugOutput("[ZmqTransport] Releasing smart pointers\n");
  if (m_routerThread.joinable()) m_routerThread.detach();
  if (m_xpubThread.joinable()) m_xpubThread.detach();
  platform::DebugOutput("[ZmqTransport] Destructor COMPLETE\n");
}

void ZmqTransport::SetCommandCallback(CommandCallback callback) { m_state->callback = std::move(callback); }

bool ZmqTransport::Start(const std::string& routerEndpoint, const std::string& pubEndpoint) {
  State& s = *m_state;
  if (s.running.load()) {
    s.logger->debug("Already running");
    return false;
  }
  if (s.context) {
    s.logger->debug("Already started once");
    return false;
  }
  try {
    s.context = std::make_unique<zmq::context_t>();
    s.context->set(zmq::ctxopt::io_threads, 1);
    s.context->set(zmq::ctxopt::max_sockets, 1023);
    s.logger->debug("ZeroMQ context created");

    s.router = std::make_unique<zmq::socket_t>(*s.context, zmq::socket_type::router);
    s.router->set(zmq::sockopt::linger, 0);
    s.router->set(zmq::sockopt::sndbuf, 4194304);
    s.router->set(zmq::sockopt::rcvbuf, 4194304);
    s.router->set(zmq::sockopt::sndhwm, 1000);
    s.router->set(zmq::sockopt::rcvhwm, 1000);
    s.router->set(zmq::sockopt::maxmsgsize, s.limits.maxFrameBytes);
    s.router->bind(routerEndpoint);
    s.routerEndpoint = s.router->get(zmq::sockopt::last_endpoint);
    s.logger->debug("ROUTER socket bound to {}", routerEndpoint);

    auto xpub = std::make_unique<zmq::socket_t>(*s.context, zmq::socket_type::xpub);
    xpub->set(zmq::sockopt::linger, 0);
    xpub->set(zmq::sockopt::sndbuf, 4194304);
    xpub->set(zmq::sockopt::sndhwm, 10000);
    xpub->set(zmq::sockopt::maxmsgsize, int64_t{64 * 1024});  // subscriptions are short prefixes
    xpub->bind(pubEndpoint);
    s.pubEndpoint = xpub->get(zmq::sockopt::last_endpoint);
    s.logger->debug("XPUB socket bound to {}", pubEndpoint);
    std::lock_guard lock(s.xpubMutex);
    s.xpub = std::move(xpub);
  } catch (const std::exception& e) {
    s.logger->debug("Failed to start: {}", e.what());
    {
      std::lock_guard lock(s.xpubMutex);
      s.xpub.reset();
    }
    s.router.reset();
    s.context.reset();  // no socket is open, so this cannot block
    s.routerEndpoint.clear();
    s.pubEndpoint.clear();
    s.running.store(false);
    return false;
  }

  s.stop.store(false);
  s.running.store(true);
  try {
    auto state = m_state;
    s.threadsAlive.fetch_add(1);
    try {
      m_routerThread = std::thread([state] {
        state->RouterThread();
        state->threadsAlive.fetch_sub(1);
      });
    } catch (...) {
      s.threadsAlive.fetch_sub(1);
      throw;
    }
    g_anyStarted.store(true);
    s.logger->debug("ROUTER listener thread started");
    s.threadsAlive.fetch_add(1);
    try {
      m_xpubThread = std::thread([state] {
        state->XPubThread();
        state->threadsAlive.fetch_sub(1);
      });
    } catch (...) {
      s.threadsAlive.fetch_sub(1);
      throw;
    }
    s.logger->debug("XPUB subscription listener thread started");
  } catch (const std::exception& e) {
    s.logger->debug("Failed to start: {}", e.what());
    s.stop.store(true);
    s.running.store(false);
    try {
      s.context->shutdown();
    } catch (...) {
    }
    if (!m_routerThread.joinable()) s.router.reset();  // otherwise the router thread closes it
    s.CloseXPub();
    if (m_routerThread.joinable()) m_routerThread.detach();
    return false;
  }
  return true;
}

void ZmqTransport::Shutdown() {
  State& s = *m_state;
  if (!s.running.load()) return;
  s.stop.store(true);
  s.running.store(false);
  try {
    s.context->shutdown();
    s.logger->debug("ZMQ context shutdown signaled (thread will exit)");
    s.CloseXPub();
  } catch (const zmq::error_t& e) {
    s.logger->debug("Exception during non-blocking shutdown: {}", e.what());
  }
  if (m_routerThread.joinable()) {
    m_routerThread.detach();
    s.logger->debug("Router thread detached (will exit asynchronously)");
  }
  if (m_xpubThread.joinable()) m_xpubThread.detach();
  s.logger->debug("Non-blocking shutdown complete (thread will exit asynchronously)");
}

void ZmqTransport::BroadcastMessage(const std::string& topic, const std::string& flags, const std::string& value) {
  m_state->BroadcastMessage(topic, flags, value);
}

std::string ZmqTransport::RouterEndpoint() const { return m_state->routerEndpoint; }
std::string ZmqTransport::PubEndpoint() const { return m_state->pubEndpoint; }
int ZmqTransport::SubscriberCount() const { return m_state->subscriberCount.load(); }
bool ZmqTransport::IsRunning() const { return m_state->running.load(); }
bool ZmqTransport::ThreadsFinished() const { return m_state->threadsAlive.load() == 0; }
bool ZmqTransport::AnyStarted() { return g_anyStarted.load(); }

}  // namespace ombrel::rtd
