#pragma once
// BrokerBacklog: the requests that reached the broker while no worker could
// take them, in the order they came, each with the time it came. A request
// whose header (its first frame after the routing identity, which names the
// call) is already waiting is not kept twice. Requests that waited longer
// than the broker's bound while no worker was connected are taken out and
// named by their headers.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "zmq.hpp"

namespace ombrel {

class BrokerBacklog {
 public:
  using Clock = std::chrono::steady_clock;
  using Request = std::vector<zmq::message_t>;  // routing identity, then the request's frames

  // Keeps the request (moved from); false, with the request left alone, when
  // one with the same header already waits.
  bool Add(Request& request, Clock::time_point now);

  bool Empty() const { return m_waiting.empty(); }
  size_t Size() const { return m_waiting.size(); }
  Request& Front() { return m_waiting.front().request; }
  void PopFront();

  // When the first request's wait ends: `bound` after it came, or after the
  // last worker left (`since`) when that was later.
  Clock::time_point FirstDeadline(Clock::time_point since, Clock::duration bound) const;
  // Takes out the requests whose wait has ended and returns their headers.
  std::vector<std::string> TakeExpired(Clock::time_point now, Clock::time_point since, Clock::duration bound);

 private:
  struct Waiting {
    Request request;
    Clock::time_point came;
    std::string header;
  };
  static std::string HeaderOf(const Request& request);

  std::deque<Waiting> m_waiting;
  std::unordered_set<std::string> m_headers;
};

}  // namespace ombrel
