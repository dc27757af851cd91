#pragma once
// The server's ZeroMQ layer: a ROUTER socket for commands, an XPUB socket for
// broadcasts, a router thread that hands each command to a callback and a
// subscription thread that counts subscribers. Shutdown and destruction never
// wait for the threads; what the threads use is shared with them.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/rtd_command_limits.h"
#include "rtd_server/core/transport_channel.h"
#include "spdlog/logger.h"

namespace ombrel::rtd {

struct TransportLimits {
  // Caps on incoming commands, so that one local peer cannot exhaust the
  // host's memory: a bigger frame disconnects the peer (ZMQ_MAXMSGSIZE), a
  // command with more frames or bytes is read and dropped. Frames and bytes
  // are the command's own, the routing identity in front not counted.
  int64_t maxFrameBytes = kRtdMaxFrameBytes;
  size_t maxMessageBytes = kRtdMaxCommandBytes;
  size_t maxFrames = kRtdMaxCommandFrames;

  // Broadcasts queued per subscriber before a command's broadcast waits for
  // it to read. libzmq frees room in steps of half this many messages.
  int broadcastHighWaterMark = 10000;
  // The longest a command's broadcast waits for a subscriber with a full
  // queue; a subscriber that made no room in that time misses broadcasts
  // until it has read half its queue.
  std::chrono::milliseconds broadcastWait{5000};
};

class ZmqTransport {
 public:
  // Runs on the router thread; replies and broadcasts go through `channel`,
  // the transport the command arrived on.
  using CommandCallback = std::function<void(TransportChannel& channel, const std::string& clientId,
                                             const std::vector<std::string>& frames)>;

  using Limits = TransportLimits;

  explicit ZmqTransport(std::shared_ptr<spdlog::logger> logger, Limits limits = {});
  ~ZmqTransport();
  ZmqTransport(const ZmqTransport&) = delete;
  ZmqTransport& operator=(const ZmqTransport&) = delete;

  void SetCommandCallback(CommandCallback callback);
  bool Start(const std::string& routerEndpoint, const std::string& pubEndpoint);
  void Shutdown();

  // For the owner's thread: never waits for a subscriber's full queue; while
  // one is full the broadcast is not sent. Commands broadcast through the
  // channel their callback receives, which waits for room.
  void BroadcastMessage(const std::string& topic, const std::string& flags, const std::string& value);

  // Endpoints as bound (a wildcard port resolved); empty before Start.
  std::string RouterEndpoint() const;
  std::string PubEndpoint() const;
  int SubscriberCount() const;
  bool IsRunning() const;
  // Both threads have ended (true when they never started).
  bool ThreadsFinished() const;

  // Whether any transport in this process ever started its threads. Once one
  // has, the library's code runs on detached threads until the process ends.
  static bool AnyStarted();

  struct State;

 private:
  std::shared_ptr<State> m_state;
  std::thread m_routerThread;
  std::thread m_xpubThread;
};

}  // namespace ombrel::rtd
