/*
 * Sends multi-part requests to a single endpoint over DEALER sockets that are made on first use
 * and kept in a map until a failure or a shutdown closes them. Send holds the mutex while
 * GetSocket finds or makes the socket and while the frames go out. The first socket also brings
 * the shared context and the module pin; Shutdown gives both up, whereas ReleaseForUnload leaves
 * them behind. After either of these, sends are refused until Start clears the flag.
 */
#include "addin/external/zmq_xrpc_client.h"

#include "addin/shell/default_log.h"
#include "zmq.hpp"

namespace ombrel {
namespace {

// Only its address is used, as a location inside this module for PinModule.
int ModuleAnchor;

constexpr int kBufferBytes = 4194304;
constexpr int kHighWaterMark = 1000;

const char* NameInLog(const std::string& process) { return process.empty() ? "default" : process.c_str(); }

}  // namespace

ZmqXRpcClient& ZmqXRpcClient::Instance() {
  static ZmqXRpcClient instance;
  return instance;
}

ZmqXRpcClient::ZmqXRpcClient(std::string endpoint, std::chrono::milliseconds sendTimeout)
    : m_endpoint(std::move(endpoint)), m_sendTimeout(sendTimeout) {}

// ReleaseForUnload leaves m_context null, so after it nothing is shut down here.
ZmqXRpcClient::~ZmqXRpcClient() {
  // A context still here pins the module, so this runs at the end of the
  // process and not under the loader lock.
  if (m_context) Shutdown();
}

zmq::socket_t* ZmqXRpcClient::GetSocket(const std::string& process) {
  if (m_shutdown) return nullptr;
  if (auto it = m_sockets.find(process); it != m_sockets.end()) return it->second.get();
  try {
    // A client that never sends has no context and takes no pin. When a later step here throws,
    // the context stays and the next call reuses it.
    if (!m_context) {
      m_context = std::make_unique<zmq::context_t>(1, 1023);
      m_pin = platform::PinModule(&ModuleAnchor);
    }
    auto socket = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::dealer);
    // Unsent messages are dropped on close, so ending the context does not wait for a peer that is
    // gone.
    socket->set(zmq::sockopt::linger, 0);
    socket->set(zmq::sockopt::rcvtimeo, 1000);
    // Send keeps m_mutex while it waits, so one full queue can hold up senders to other processes
    // for this long too.
    socket->set(zmq::sockopt::sndtimeo, static_cast<int>(m_sendTimeout.count()));
    socket->set(zmq::sockopt::sndbuf, kBufferBytes);
    socket->set(zmq::sockopt::rcvbuf, kBufferBytes);
    socket->set(zmq::sockopt::sndhwm, kHighWaterMark);
    socket->set(zmq::sockopt::rcvhwm, kHighWaterMark);
    // ZeroMQ connects in the background: success here does not show that a broker is listening.
    socket->connect(m_endpoint);
    DefaultLog(spdlog::level::info, "[ZmqXRpcClient] Connected to {} for process '{}'", m_endpoint,
               NameInLog(process));
    return m_sockets.emplace(process, std::move(socket)).first->second.get();
  } catch (const zmq::error_t& e) {
    DefaultLog(spdlog::level::err, "[ZmqXRpcClient] Failed to create socket for process '{}': {}", process, e.what());
    return nullptr;
  }
}

ZmqXRpcClient::SendResult ZmqXRpcClient::Send(const std::string& process, const std::vector<std::string>& frames) {
  if (frames.empty()) {
    DefaultLog(spdlog::level::err, "[ZmqXRpcClient] Cannot send empty frames");
    return SendResult::NotSent;
  }
  std::lock_guard lock(m_mutex);
  zmq::socket_t* socket = GetSocket(process);
  if (socket == nullptr) {
    DefaultLog(spdlog::level::err, "[ZmqXRpcClient] No socket available for process '{}'", process);
    return SendResult::NotSent;
  }
  try {
    for (size_t i = 0; i < frames.size(); ++i) {
      zmq::message_t message(frames[i].data(), frames[i].size());
      const bool last = i + 1 == frames.size();
      // With three frames, 0 and 1 carry sndmore and 2 completes the message. An empty result is a
      // time-out; frames already accepted may belong to an unfinished message, so the socket is
      // given up and the next Send makes a new one.
      if (!socket->send(message, last ? zmq::send_flags::none : zmq::send_flags::sndmore)) {
        DefaultLog(spdlog::level::warn, "[ZmqXRpcClient] Timeout sending to process '{}' - server may not be running",
                   process);
        m_sockets.erase(process);  // closes it; what it queued goes with it
        return SendResult::SocketDropped;
      }
    }
  } catch (const zmq::error_t& e) {
    DefaultLog(spdlog::level::err, "[ZmqXRpcClient] ZeroMQ error sending to '{}': {}", process, e.what());
    m_sockets.erase(process);
    return SendResult::SocketDropped;
  }
  DefaultLog(spdlog::level::debug, "[ZmqXRpcClient] Sent RPC: process='{}', {} frames", process, frames.size());
  return SendResult::Sent;
}

// Only the flag changes; context and sockets come back with the next Send.
void ZmqXRpcClient::Start() {
  std::lock_guard lock(m_mutex);
  m_shutdown = false;
}

void ZmqXRpcClient::CloseSockets() noexcept {
  for (auto& [name, socket] : m_sockets) {
    try {
      socket->close();
    } catch (...) {
    }
  }
  m_sockets.clear();
}

void ZmqXRpcClient::Shutdown() {
  DefaultLog(spdlog::level::info, "[ZmqXRpcClient] Shutdown");
  std::lock_guard lock(m_mutex);
  m_shutdown = true;
  DefaultLog(spdlog::level::debug, "[ZmqXRpcClient] Closing {} sockets", m_sockets.size());
  CloseSockets();
  if (m_context) {
    m_context->shutdown();
    DefaultLog(spdlog::level::debug, "[ZmqXRpcClient] ZMQ context shutdown (non-blocking)");
    m_context.reset();  // terminates: every socket is closed, so this ends ZeroMQ's threads at once
    // The pin goes last, once no ZeroMQ thread is left that needs the code mapped.
    platform::UnpinModule(m_pin);
    m_pin = nullptr;
  }
  DefaultLog(spdlog::level::info, "[ZmqXRpcClient] Shutdown complete");
}

void ZmqXRpcClient::ReleaseForUnload() noexcept {
  std::lock_guard lock(m_mutex);
  m_shutdown = true;
  CloseSockets();
  if (m_context) {
    m_context->shutdown();
    (void)m_context.release();  // terminating would wait for ZeroMQ's threads
  }
}

size_t ZmqXRpcClient::SocketCount() {
  std::lock_guard lock(m_mutex);
  return m_sockets.size();
}

}  // namespace ombrel
