#pragma once
// BackendPeers: which connections at the broker's backend are workers, told
// from the backend socket's monitor events in the order they came. Only a
// peer that completed the ZeroMQ handshake is a worker: a port probe, or a
// peer of another protocol, never held a request, and its leaving changes
// nothing.
//
// The events must all come from one I/O thread (the broker keeps the
// backend's connections on one). There a connection's events come in the
// order they happen, and a connection whose handshake fails reports the
// failure and its disconnection back to back: libzmq's engine emits both in
// its one error path, and no other connection's event can come between them.
// So a disconnection right after a failure is the failed connection's, and it
// was no worker.
//
// A handshake event names no connection (its value is 0). It is tied to a
// connection once as many handshakes are counted as connections that may
// have made them; until then it counts as a worker tied to none, and a
// connection still open that goes without a failure report is taken to be
// its worker. A peer that breaks the protocol after its greeting, with frames
// libzmq cannot decode, also goes without a failure report: while a handshake
// is untied, that peer's leaving is taken for a worker's.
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
  size_t m_untied = 0;                    // handshakes not tied to a connection
  bool m_failed = false;                  // the last event was a failed handshake
};

}  // namespace ombrel
