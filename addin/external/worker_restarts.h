#pragma once
// When a worker that ended is started again: after a pause that doubles with
// each end that follows a short run and starts anew after a long one, and
// never more often than a bound per window, past which the worker is given up.
#include <chrono>
#include <deque>
#include <optional>

namespace ombrel {

struct WorkerRestartPolicy {
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds longestPause{30000};
  std::chrono::milliseconds steadyRun{60000};  // a run this long starts the pauses anew
  int restartsPerWindow = 5;                   // at most this many tries in any window
  std::chrono::milliseconds window{60000};
  std::chrono::milliseconds poll{250};  // how often the watcher looks at the workers
};

class RestartSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RestartSchedule(const WorkerRestartPolicy& policy = {}) : m_policy(policy) {}

  // The worker, started at `started`, was seen ended at `now`: the pause
  // before it is started again, or nothing when the tries within the window
  // before `now` have reached the bound.
  std::optional<std::chrono::milliseconds> Ended(Clock::time_point started, Clock::time_point now);
  // A start again was tried at `now`, whether it succeeded or not.
  void Tried(Clock::time_point now) { m_tries.push_back(now); }

  const WorkerRestartPolicy& Policy() const { return m_policy; }

 private:
  WorkerRestartPolicy m_policy;
  int m_shortRuns = 0;  // ends in a row after runs shorter than steadyRun
  std::deque<Clock::time_point> m_tries;
};

}  // namespace ombrel
