#include "addin/external/zmq_broker_peers.h"

namespace ombrel {

void BackendPeers::Accepted(std::uint32_t connection) {
  m_failed = false;
  m_handshaking.insert(connection);
}

void BackendPeers::HandshakeSucceeded() {
  m_failed = false;
  ++m_untied;
  TieWhenSettled();
}

void BackendPeers::HandshakeFailed() { m_failed = true; }

std::optional<size_t> BackendPeers::Disconnected(std::uint32_t connection) {
  const bool failed = m_failed;
  m_failed = false;
  if (m_workers.erase(connection) != 0) return Workers();
  if (m_handshaking.erase(connection) == 0) return std::nullopt;  // never accepted here
  if (!failed && m_untied > 0) {
    // One of the untied handshakes may have been this connection's; a
    // connection that ends without a failure report is taken to be it.
    --m_untied;
    TieWhenSettled();
    return Workers();
  }
  TieWhenSettled();
  return std::nullopt;
}

void BackendPeers::TieWhenSettled() {
  // As many handshakes as connections that may have made them: all are workers.
  if (m_untied == 0 || m_untied < m_handshaking.size()) return;
  m_workers.insert(m_handshaking.begin(), m_handshaking.end());
  m_handshaking.clear();
  m_untied = 0;
}

}  // namespace ombrel
