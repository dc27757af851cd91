#pragma once
// A test client of the RTD server's two channels: a DEALER for commands and a
// SUB that hears every broadcast. Barriers replace sleeps: a "C" on a topic of
// its own is sent, and broadcasts are read until its final value comes back.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zmq.hpp"

namespace ombrel::rtd::testing {

struct Reply {
  std::string status;
  std::string message;
  bool received = false;
};

struct Broadcast {
  std::string topic;
  std::string flags;
  std::string value;
  bool operator==(const Broadcast&) const = default;
};

inline constexpr int32_t kBarrierTopicId = 999;
inline constexpr char kBarrierTopic[] = "__barrier__";

class ProtocolClient {
 public:
  ProtocolClient(const std::string& commandEndpoint, const std::string& pubEndpoint);

  Reply Send(const std::vector<std::string>& frames, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<Broadcast> NextBroadcast(std::chrono::milliseconds timeout);

  // Repeats barriers until the subscription carries broadcasts; false when it
  // never does within `attempts`.
  bool SyncSubscription(int attempts = 100);

  // Every broadcast that arrived before the barrier's own (barrier topics
  // excluded); nothing when the barrier did not come back.
  std::optional<std::vector<Broadcast>> Barrier(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  zmq::context_t m_context;
  zmq::socket_t m_dealer;
  zmq::socket_t m_sub;
  int m_barrierCount = 0;
};

}  // namespace ombrel::rtd::testing
