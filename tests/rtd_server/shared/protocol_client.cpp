/*
 * Sends multipart commands over a DEALER socket and reads broadcasts from a SUB socket, turning
 * both into plain structs. SyncSubscription has to run first, because a SUB socket misses whatever
 * is published before its subscription takes effect; after that, Barrier can mark off the
 * broadcasts that one command caused. Both are built on Send and NextBroadcast and share
 * m_barrierCount, so no two markers of one client are alike.
 */
#include "tests/rtd_server/shared/protocol_client.h"

namespace ombrel::rtd::testing {

ProtocolClient::ProtocolClient(const std::string& commandEndpoint, const std::string& pubEndpoint)
    : m_context(1), m_dealer(m_context, zmq::socket_type::dealer), m_sub(m_context, zmq::socket_type::sub) {
  // With linger 0, unsent messages are dropped on close, so a test cannot hang in teardown when
  // its server is gone.
  m_dealer.set(zmq::sockopt::linger, 0);
  m_dealer.connect(commandEndpoint);
  m_sub.set(zmq::sockopt::linger, 0);
  m_sub.set(zmq::sockopt::subscribe, "");
  m_sub.connect(pubEndpoint);
}

Reply ProtocolClient::Send(const std::vector<std::string>& frames, std::chrono::milliseconds timeout) {
  for (size_t i = 0; i < frames.size(); ++i) {
    zmq::message_t msg(frames[i].data(), frames[i].size());
    m_dealer.send(msg, i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  Reply reply;
  zmq::pollitem_t item{m_dealer.handle(), 0, ZMQ_POLLIN, 0};
  // On timeout the default Reply goes back: received is false and the empty status fails a
  // comparison with "OK".
  if (zmq::poll(&item, 1, timeout) <= 0) return reply;
  std::vector<std::string> parts;
  zmq::message_t msg;
  do {
    (void)m_dealer.recv(msg);
    parts.emplace_back(msg.to_string());
  } while (msg.more());
  if (parts.size() == 2) {
    reply.status = parts[0];
    reply.message = parts[1];
    reply.received = true;
  }
  return reply;
}

std::optional<Broadcast> ProtocolClient::NextBroadcast(std::chrono::milliseconds timeout) {
  zmq::pollitem_t item{m_sub.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, timeout) <= 0) return std::nullopt;
  std::vector<std::string> parts;
  zmq::message_t msg;
  do {
    (void)m_sub.recv(msg);
    parts.emplace_back(msg.to_string());
  } while (msg.more());
  // A wrong frame count is returned as a value, so a comparison fails with the count in view
  // instead of passing as silence.
  if (parts.size() != 3) return Broadcast{"<malformed>", std::to_string(parts.size()), ""};
  return Broadcast{parts[0], parts[1], parts[2]};
}

bool ProtocolClient::SyncSubscription(int attempts) {
  for (int i = 0; i < attempts; ++i) {
    const std::string marker = "sync-" + std::to_string(++m_barrierCount);
    if (Send({"C", kBarrierTopic, marker}).status != "OK") return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < deadline) {
      auto b = NextBroadcast(std::chrono::milliseconds(20));
      // The marker is not compared: a barrier from an earlier round proves the subscription just
      // as well.
      if (b && b->topic == kBarrierTopic && b->flags == "F") {
        // Subscribed; a last barrier drains whatever is still on the way.
        return Barrier().has_value();
      }
    }
  }
  return false;
}

std::optional<std::vector<Broadcast>> ProtocolClient::Barrier(std::chrono::milliseconds timeout) {
  const std::string marker = "barrier-" + std::to_string(++m_barrierCount);
  if (Send({"C", kBarrierTopic, marker}).status != "OK") return std::nullopt;
  std::vector<Broadcast> seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto b = NextBroadcast(std::chrono::milliseconds(100));
    if (!b) continue;
    if (b->topic == kBarrierTopic) {
      if (b->value == marker) return seen;
      // A late marker from an earlier round, such as "sync-1" while waiting for "barrier-2", is
      // skipped.
      continue;
    }
    seen.push_back(*b);
  }
  return std::nullopt;
}

}  // namespace ombrel::rtd::testing
