#pragma once
// BackendPeers: which connections at the broker's backend are workers, told
// from the backend socket's monitor events in the order they came. Only a
// peer that completed the ZeroMQ handshake is a worker: a port probe, or a
// peer of another protocol, never held a request, and its leaving changes
// nothing.
//
// The handshake event names no connection (its value is 0). It is tied to the
// one connection still handshaking when there is only one; with several, it
// is counted until the others are settled. A connection whose handshake
// failed reports the failure right before its disconnection (both come from
// the one I/O thread, in one go), so a disconnection after a failure is no
// worker's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

namespace ombrel {

class BackendPeers {
 public:
  void Accepted(std::uint32_t connection);
  void HandshakeSucceeded();
  void HandshakeFailed();
  // The workers left when the connection was a worker's; nothing otherwise.
  std::optional<size_t> Disconnected(std::uint32_t connection);

  size_t Workers() const { return m_workers.size() + m_untied; }

 private:
  void TieWhenSettled();

  std::set<std::uint32_t> m_handshaking;  // accepted, not known to be workers
  std::set<std::uint32_t> m_workers;      // known to have completed the handshake
  size_t m_untied = 0;                    // handshakes of m_handshaking's connections, not tied to one
  bool m_failed = false;                  // the last event was a failed handshake
};

}  // namespace ombrel
