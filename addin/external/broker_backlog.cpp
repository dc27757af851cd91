#include "addin/external/broker_backlog.h"

#include <algorithm>
#include <utility>

namespace ombrel {

std::string BrokerBacklog::HeaderOf(const Request& request) {
  return request.size() < 2 ? std::string() : request[1].to_string();
}

bool BrokerBacklog::Add(Request& request, Clock::time_point now) {
  std::string header = HeaderOf(request);
  if (!m_headers.insert(header).second) return false;
  m_waiting.push_back(Waiting{std::move(request), now, std::move(header)});
  request.clear();
  return true;
}

void BrokerBacklog::PopFront() {
  m_headers.erase(m_waiting.front().header);
  m_waiting.pop_front();
}

BrokerBacklog::Clock::time_point BrokerBacklog::FirstDeadline(Clock::time_point since, Clock::duration bound) const {
  return std::max(m_waiting.front().came, since) + bound;
}

std::vector<std::string> BrokerBacklog::TakeExpired(Clock::time_point now, Clock::time_point since,
                                                    Clock::duration bound) {
  // The first came first: the waits end in order.
  std::vector<std::string> headers;
  while (!m_waiting.empty() && FirstDeadline(since, bound) <= now) {
    m_headers.erase(m_waiting.front().header);
    headers.push_back(std::move(m_waiting.front().header));
    m_waiting.pop_front();
  }
  return headers;
}

}  // namespace ombrel
