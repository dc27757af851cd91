#include "addin/external/zmq_broker_peers.h"

#include <utility>

namespace ombrel {

void BackendPeers::Accepted(std::uint32_t connection) { m_handshaking.insert(connection); }

void BackendPeers::HandshakeSucceeded() {
  ++m_untied;
  TieWhenSettled();
}

void BackendPeers::HandshakeFailed() { m_failed = true; }

std::optional<size_t> BackendPeers::Disconnected(std::uint32_t connection) {
  const bool failed = std::exchange(m_failed, false);
  if (m_workers.erase(connection) != 0) return Workers();
  const bool handshaking = m_handshaking.erase(connection) != 0;
  // More untied handshakes than connections left to have made them: one was
  // made by a connection accepted before the events were watched.
  const bool anonymous = m_untied > m_handshaking.size() + (handshaking ? 1 : 0);
  if (!failed && m_untied > 0 && (handshaking || anonymous)) {
    --m_untied;
    TieWhenSettled();
    return Workers();
  }
  TieWhenSettled();
  return std::nullopt;
}

void BackendPeers::TieWhenSettled() {
  // As many handshakes as connections that may have made them: all are workers.
  if (m_untied == 0 || m_handshaking.empty() || m_untied < m_handshaking.size()) return;
  m_untied -= m_handshaking.size();
  m_workers.merge(m_handshaking);
  m_handshaking.clear();
}

}  // namespace ombrel
