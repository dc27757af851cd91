#include "rtd_server/core/zmq_transport.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "common/log_preview.h"
#include "common/platform.h"
#include "spdlog/spdlog.h"
#include "zmq.hpp"

namespace ombrel::rtd {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_anyStarted{false};

// Transports of this process that were stopped and whose context has not
// ended yet: their sockets may still hold their endpoints.
std::atomic<int> g_windingDown{0};

// How long Start retries a bind while an earlier transport winds down.
constexpr auto kBindRetryLimit = 3s;
// The subscription thread's longest sleep; the socket's own signal ends it
// earlier whenever something arrives.
constexpr auto kSubscriptionIdleWait = 1s;
// A waiting broadcast looks at the socket again at least this often.
constexpr auto kBroadcastRecheck = 100ms;

// libzmq built with OpenPGM sets that library's globals up with the process's
// first context and tears them down with its last, unsynchronised: a context
// ending on a detached thread while another is created races inside it. One
// context kept for the life of the process keeps them set up.
void KeepMessagingLibraryInitialised() {
  static void* const keeper = zmq_has("pgm") ? zmq_ctx_new() : nullptr;
  (void)keeper;
}

// Binds, retrying while an earlier transport of this process may still hold
// the endpoint; any other failure, or one with nothing winding down, throws.
void BindRetrying(zmq::socket_t& socket, const std::string& endpoint) {
  const auto deadline = std::chrono::steady_clock::now() + kBindRetryLimit;
  for (;;) {
    const bool earlierWindingDown = g_windingDown.load() > 0;
    try {
      socket.bind(endpoint);
      return;
    } catch (const zmq::error_t& e) {
      if (e.num() != EADDRINUSE || !earlierWindingDown || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(10ms);
  }
}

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

// The two frames that follow a broadcast's first one; once the first frame
// is queued the socket takes the rest of the message.
void SendRest(zmq::socket_t& socket, const std::string& flags, const std::string& value) {
  SendFrame(socket, flags, zmq::send_flags::sndmore);
  SendFrame(socket, value, zmq::send_flags::none);
}

// What a broadcast does while a subscriber's queue is full.
enum class WhenFull { WaitForRoom, Skip };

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
    context.reset();  // every socket is closed: ends promptly
    if (windingDown.load()) g_windingDown.fetch_sub(1);
  }

  void SendResponse(const std::string& clientId, const std::string& status, const std::string& message) override;
  void BroadcastMessage(const std::string& topic, const std::string& flags, const std::string& value) override;
  void RouterThread();
  void XPubThread();
  void CloseXPub();
  // Counted once per stop of a started transport, until its context ends.
  void BeginWindingDown() {
    if (!windingDown.exchange(true)) g_windingDown.fetch_add(1);
  }

  void BroadcastFinals(const Finals& finals) override;
  void Publish(const std::string& topic, const std::string& flags, const std::string& value, WhenFull whenFull);
  // Whether there is a socket, after a short wait for a first subscriber.
  bool AwaitSubscriber();
  // Under `lock` on xpubMutex: one broadcast, waiting for room as `whenFull`
  // says; false when it was not sent.
  bool SendLocked(std::unique_lock<std::mutex>& lock, zmq::message_t& first, const std::string& flags,
                  const std::string& value, WhenFull whenFull);
  // Under xpubMutex.
  void SendDroppingLocked(zmq::message_t& first, const std::string& flags, const std::string& value);
  void ReadSubscriptionsLocked();

  std::shared_ptr<spdlog::logger> logger;
  const Limits limits;
  std::unique_ptr<zmq::context_t> context;
  std::unique_ptr<zmq::socket_t> router;  // router thread only, once started
  std::unique_ptr<zmq::socket_t> xpub;    // under xpubMutex
  std::mutex xpubMutex;
  // Under xpubMutex: counts the subscription thread's passes over the socket,
  // each of which may have freed room; socketActivity tells waiters.
  uint64_t socketPasses = 0;
  std::condition_variable socketActivity;
  std::atomic<bool> windingDown{false};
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
  Publish(topic, flags, value, WhenFull::WaitForRoom);
}

// The socket never drops on its own: while a subscriber's queue is full it
// refuses the first frame. A command's broadcast then waits, outside the
// lock, for the subscription thread to see room made, at most the broadcast
// wait; after that it goes out in drop mode, where a queue still full misses
// it and, by libzmq's design, every later broadcast until that subscriber has
// read half its queue. A subscriber that reads at all has emptied its queue
// during such a wait, so only one that stopped reading is left out. The
// owner's broadcasts never wait and skip a full queue's turn by not being
// sent, so that no drop-mode send makes a slow subscriber miss final values.
void ZmqTransport::State::Publish(const std::string& topic, const std::string& flags, const std::string& value,
                                  WhenFull whenFull) {
  if (!AwaitSubscriber()) return;
  try {
    zmq::message_t first(topic.data(), topic.size());
    std::unique_lock lock(xpubMutex);
    if (!SendLocked(lock, first, flags, value, whenFull)) return;
    // Sending handled the socket's pending signals, subscriptions among them,
    // so the subscription thread may not wake for them. The owner's
    // broadcasts come in runs (one per disconnected topic) and reading costs
    // a poll of the socket each: once a subscriber is known, they leave later
    // subscriptions to that thread's next pass (within its idle wait).
    if (whenFull == WhenFull::WaitForRoom || subscriberCount.load() == 0) ReadSubscriptionsLocked();
  } catch (const zmq::error_t& e) {
    logger->debug("BroadcastMessage: Error: {}", e.what());
    return;
  }
  logger->debug("Broadcast: topic='{}' flags='{}' value='{}' ({} bytes, subscribers={})", LogPreview(topic),
                LogPreview(flags), LogPreview(value), value.size(), subscriberCount.load());
}

// As many broadcasts one after the other, under one hold of the lock, with
// the subscriptions read once after the last.
void ZmqTransport::State::BroadcastFinals(const Finals& finals) {
  static const std::string kFinal = "F";
  if (finals.empty() || !AwaitSubscriber()) return;
  size_t sent = 0;
  try {
    std::unique_lock lock(xpubMutex);
    for (const auto& [topic, value] : finals) {
      zmq::message_t first(topic.data(), topic.size());
      if (!SendLocked(lock, first, kFinal, *value, WhenFull::WaitForRoom)) break;  // stopping, or no socket
      ++sent;
    }
    if (sent > 0 && xpub) ReadSubscriptionsLocked();
  } catch (const zmq::error_t& e) {
    logger->debug("BroadcastMessage: Error: {}", e.what());
    return;
  }
  logger->debug("Broadcast: {} final values of {} (subscribers={})", sent, finals.size(), subscriberCount.load());
}

bool ZmqTransport::State::AwaitSubscriber() {
  {
    std::lock_guard lock(xpubMutex);
    if (!xpub) {
      logger->debug("BroadcastMessage: PUB socket not initialized");
      return false;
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
  return true;
}

bool ZmqTransport::State::SendLocked(std::unique_lock<std::mutex>& lock, zmq::message_t& first,
                                     const std::string& flags, const std::string& value, WhenFull whenFull) {
  const auto deadline = std::chrono::steady_clock::now() + limits.broadcastWait;
  bool tookIn = false;
  for (;;) {
    if (!xpub) {
      logger->debug("BroadcastMessage: PUB socket not initialized");
      return false;
    }
    if (xpub->send(first, zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
      SendRest(*xpub, flags, value);
      return true;
    }
    if (whenFull == WhenFull::Skip) {
      logger->warn("BroadcastMessage: a subscriber's queue is full; broadcast not sent");
      return false;
    }
    if (!tookIn) {
      // The room subscribers made may not be taken in yet.
      tookIn = true;
      ReadSubscriptionsLocked();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      logger->warn("BroadcastMessage: a subscriber made no room for {} ms; it misses broadcasts until it reads",
                   limits.broadcastWait.count());
      SendDroppingLocked(first, flags, value);
      return true;
    }
    const uint64_t passes = socketPasses;
    socketActivity.wait_until(lock, std::min(deadline, now + kBroadcastRecheck),
                              [&] { return socketPasses != passes || stop.load(); });
    if (stop.load()) {
      logger->debug("BroadcastMessage: transport stopping; broadcast dropped");
      return false;
    }
  }
}

void ZmqTransport::State::SendDroppingLocked(zmq::message_t& first, const std::string& flags,
                                             const std::string& value) {
  xpub->set(zmq::sockopt::xpub_nodrop, 0);
  try {
    (void)xpub->send(first, zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    SendRest(*xpub, flags, value);
  } catch (...) {
    xpub->set(zmq::sockopt::xpub_nodrop, 1);
    throw;
  }
  xpub->set(zmq::sockopt::xpub_nodrop, 1);
}

// Counts every subscription message waiting on the socket, without blocking.
void ZmqTransport::State::ReadSubscriptionsLocked() {
  zmq::message_t msg;
  while (!stop.load() && RecvFrame(*xpub, msg, zmq::recv_flags::dontwait)) {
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
}

void ZmqTransport::State::CloseXPub() {
  std::lock_guard lock(xpubMutex);
  if (xpub) {
    xpub->close();
    xpub.reset();
    logger->debug("PUB socket closed");
  }
  socketActivity.notify_all();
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
        if (count > 1) bytes += msg.size();
        if (!oversized && (count > limits.maxFrames + 1 || bytes > limits.maxMessageBytes)) {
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

// Reads subscriptions whenever the socket signals, sleeping in between; the
// socket itself is touched only under the broadcast lock, and the wait is on
// its signalling descriptor, outside the lock.
void ZmqTransport::State::XPubThread() {
  logger->debug("XPubThread started");
  zmq::fd_t signal{};
  bool exiting = false;
  try {
    std::lock_guard lock(xpubMutex);
    if (xpub) signal = xpub->get(zmq::sockopt::fd);
  } catch (const zmq::error_t& e) {
    logger->debug("XPubThread exiting ({})", e.what());
    exiting = true;
  }
  while (!exiting && !stop.load()) {
    try {
      std::lock_guard lock(xpubMutex);
      if (!xpub) {
        logger->debug("XPubThread exiting (socket closed)");
        break;
      }
      ReadSubscriptionsLocked();  // also takes in what the subscribers read
      ++socketPasses;
      socketActivity.notify_all();
    } catch (const zmq::error_t& e) {
      if (IsExitError(e)) {
        logger->debug("XPubThread exiting ({})", e.what());
        break;
      }
      logger->debug("XPUB ZeroMQ error: {}", e.what());
    }
    if (stop.load()) break;
    zmq::pollitem_t item{nullptr, signal, ZMQ_POLLIN, 0};
    try {
      (void)zmq::poll(&item, 1, std::chrono::duration_cast<std::chrono::milliseconds>(kSubscriptionIdleWait));
    } catch (const zmq::error_t&) {
      // A descriptor closed with its socket: the next read ends the loop.
    }
  }
  try {
    CloseXPub();
  } catch (...) {
  }
  socketActivity.notify_all();
  logger->debug("XPubThread stopped");
}

ZmqTransport::ZmqTransport(std::shared_ptr<spdlog::logger> logger, Limits limits)
    : m_state(std::make_shared<State>(logger ? std::move(logger) : spdlog::default_logger(), limits)) {}

ZmqTransport::~ZmqTransport() {
  platform::DebugOutput("[ZmqTransport] Destructor ENTRY\n");
  m_state->stop.store(true);
  if (m_state->running.exchange(false)) m_state->BeginWindingDown();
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
  KeepMessagingLibraryInitialised();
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
    BindRetrying(*s.router, routerEndpoint);
    s.routerEndpoint = s.router->get(zmq::sockopt::last_endpoint);
    s.logger->debug("ROUTER socket bound to {}", routerEndpoint);

    auto xpub = std::make_unique<zmq::socket_t>(*s.context, zmq::socket_type::xpub);
    xpub->set(zmq::sockopt::linger, 0);
    xpub->set(zmq::sockopt::sndbuf, 4194304);
    xpub->set(zmq::sockopt::sndhwm, s.limits.broadcastHighWaterMark);
    xpub->set(zmq::sockopt::maxmsgsize, int64_t{64 * 1024});  // subscriptions are short prefixes
    xpub->set(zmq::sockopt::xpub_nodrop, 1);
    BindRetrying(*xpub, pubEndpoint);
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
    s.BeginWindingDown();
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
  if (!s.running.exchange(false)) return;
  s.stop.store(true);
  s.BeginWindingDown();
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
  m_state->Publish(topic, flags, value, WhenFull::Skip);
}

std::string ZmqTransport::RouterEndpoint() const { return m_state->routerEndpoint; }
std::string ZmqTransport::PubEndpoint() const { return m_state->pubEndpoint; }
int ZmqTransport::SubscriberCount() const { return m_state->subscriberCount.load(); }
bool ZmqTransport::IsRunning() const { return m_state->running.load(); }
bool ZmqTransport::ThreadsFinished() const { return m_state->threadsAlive.load() == 0; }
bool ZmqTransport::AnyStarted() { return g_anyStarted.load(); }

}  // namespace ombrel::rtd
