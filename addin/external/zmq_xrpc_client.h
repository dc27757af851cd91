#pragma once
// ZmqXRpcClient: the add-in's sending side towards the worker processes. One
// DEALER socket per provider process name, all connected to the broker's
// frontend; each request goes as one multi-part message and nothing is ever
// read back (results come through the RTD server).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "addin/external/broker_endpoints.h"
#include "common/platform.h"

namespace zmq {
class context_t;
class socket_t;
}  // namespace zmq

namespace ombrel {

class ZmqXRpcClient {
 public:
  static ZmqXRpcClient& Instance();

  explicit ZmqXRpcClient(std::string endpoint = kBrokerFrontendEndpoint,
                         std::chrono::milliseconds sendTimeout = std::chrono::milliseconds(1000));
  ~ZmqXRpcClient();
  ZmqXRpcClient(const ZmqXRpcClient&) = delete;
  ZmqXRpcClient& operator=(const ZmqXRpcClient&) = delete;

  enum class SendResult {
    Sent,
    NotSent,        // nothing made it: no frames, shut down, or no socket
    SocketDropped,  // a time-out or error closed the name's socket, and the
                    // requests it still queued went with it
  };
  // Hands every frame to ZeroMQ on the socket of `process` (an empty name is
  // a name of its own). A time-out means the queue towards the broker is full.
  SendResult Send(const std::string& process, const std::vector<std::string>& frames);
  bool SendRpc(const std::string& process, const std::vector<std::string>& frames) {
    return Send(process, frames) == SendResult::Sent;
  }

  // Takes requests again after a Shutdown (each open of the add-in).
  void Start();
  // Closes every socket and refuses later sends until Start; ends the context,
  // waiting for ZeroMQ's threads (not under the loader lock).
  void Shutdown();
  // The unload path's release: closes the sockets and leaves the context (and
  // the module pin that keeps ZeroMQ's code mapped). Never blocks.
  void ReleaseForUnload() noexcept;

  // Sockets open now (tests).
  size_t SocketCount();

 private:
  zmq::socket_t* GetSocket(const std::string& process);  // m_mutex held
  void CloseSockets() noexcept;                          // m_mutex held

  const std::string m_endpoint;
  const std::chrono::milliseconds m_sendTimeout;
  std::unique_ptr<zmq::context_t> m_context;
  std::map<std::string, std::unique_ptr<zmq::socket_t>> m_sockets;
  std::mutex m_mutex;  // everything here; held for a whole send
  bool m_shutdown = false;
  platform::ModuleHandle m_pin = nullptr;
};

}  // namespace ombrel
