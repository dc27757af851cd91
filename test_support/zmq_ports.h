#pragma once
// Waiting for fixed TCP ports in tests. A fixed port lies in the system's
// ephemeral range, so a wildcard bind or an outgoing connection of another
// test may hold it for a while; and a stopped ZeroMQ socket lets go of its
// port on ZeroMQ's own threads.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zmq.hpp"

namespace ombrel::test_ports {

// True once every endpoint could be bound (and was released again) within `limit`.
inline bool WaitUntilBindable(const std::vector<std::string>& endpoints, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool free = true;
    {
      zmq::context_t context(1);
      for (const std::string& endpoint : endpoints) {
        try {
          zmq::socket_t probe(context, zmq::socket_type::router);
          probe.set(zmq::sockopt::linger, 0);
          probe.bind(endpoint);
        } catch (const zmq::error_t&) {
          free = false;
          break;
        }
      }
    }
    if (free) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ombrel::test_ports
