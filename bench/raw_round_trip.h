#pragma once
// The floor the benchmarks compare against: a raw DEALER->ROUTER round trip
// on the loopback interface, one message at a time and pipelined.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zmq.hpp"

namespace ombrel::bench {

// A ROUTER on a port of its own that answers every message at once with [OK][].
class RawEcho {
 public:
  RawEcho() : m_context(1), m_router(m_context, zmq::socket_type::router) {
    m_router.set(zmq::sockopt::linger, 0);
    m_router.bind("tcp://127.0.0.1:*");
    m_endpoint = m_router.get(zmq::sockopt::last_endpoint);
    m_thread = std::thread([this] {
      try {
        for (;;) {
          zmq::message_t identity, frame;
          (void)m_router.recv(identity);
          bool more = identity.more();
          while (more) {
            (void)m_router.recv(frame);
            more = frame.more();
          }
          m_router.send(identity, zmq::send_flags::sndmore);
          m_router.send(zmq::buffer("OK", 2), zmq::send_flags::sndmore);
          m_router.send(zmq::const_buffer(nullptr, 0), zmq::send_flags::none);
        }
      } catch (const zmq::error_t&) {
      }
      m_router.close();
    });
  }
  ~RawEcho() {
    m_context.shutdown();
    m_thread.join();
  }
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;
  const std::string& Endpoint() const { return m_endpoint; }

 private:
  zmq::context_t m_context;
  zmq::socket_t m_router;
  std::string m_endpoint;
  std::thread m_thread;
};

// `calls` one-at-a-time round trips of `frames` on a raw DEALER (their times
// in microseconds), then the rate of `pipelined` round trips with at most
// `window` in flight.
struct RawFigures {
  std::vector<double> roundTrips;
  double rate = 0;
};
inline RawFigures MeasureRaw(const std::string& endpoint, const std::vector<std::string>& frames, int calls,
                             int pipelined, int window) {
  using Clock = std::chrono::steady_clock;
  zmq::context_t context(1);
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.set(zmq::sockopt::rcvtimeo, 10000);
  dealer.set(zmq::sockopt::sndhwm, 0);
  dealer.set(zmq::sockopt::rcvhwm, 0);
  dealer.connect(endpoint);
  const auto send = [&] {
    for (size_t i = 0; i < frames.size(); ++i) {
      dealer.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  };
  const auto receive = [&] {
    zmq::message_t frame;
    do {
      if (!dealer.recv(frame)) return false;
    } while (frame.more());
    return true;
  };
  RawFigures f;
  for (int i = 0; i < calls / 10 + 10; ++i) {  // warm-up
    send();
    if (!receive()) return f;
  }
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    send();
    if (!receive()) break;
    f.roundTrips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const auto start = Clock::now();
  int sent = 0, received = 0;
  while (sent < std::min(window, pipelined)) {
    send();
    ++sent;
  }
  while (received < pipelined && receive()) {
    ++received;
    if (sent < pipelined) {
      send();
      ++sent;
    }
  }
  f.rate = received / std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

}  // namespace ombrel::bench
