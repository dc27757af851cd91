#include "addin/external/worker_restarts.h"

#include <algorithm>

namespace ombrel {

std::optional<std::chrono::milliseconds> RestartSchedule::Ended(Clock::time_point started, Clock::time_point now) {
  while (!m_tries.empty() && now - m_tries.front() >= m_policy.window) m_tries.pop_front();
  if (static_cast<int>(m_tries.size()) >= m_policy.restartsPerWindow) return std::nullopt;
  if (now - started >= m_policy.steadyRun) m_shortRuns = 0;
  std::chrono::milliseconds pause = m_policy.firstPause;
  for (int i = 0; i < m_shortRuns && pause < m_policy.longestPause; ++i) pause *= 2;
  m_shortRuns = std::min(m_shortRuns + 1, 64);  // far past any cap
  return std::min(pause, m_policy.longestPause);
}

}  // namespace ombrel
