#pragma once
// Where the host's time goes: the count and total time of named steps, kept
// only when asked for (`HostOptions::timings`, the program's --timings).
// Steps nest: an Excel callback's time is also part of the worksheet function
// that made it. Thread-safe.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::host {

class StepTimings {
 public:
  using Clock = std::chrono::steady_clock;
  struct Total {
    std::string step;
    std::uint64_t count = 0;
    Clock::duration time{};
  };

  void Add(std::string_view step, Clock::duration took);
  // Every step so far, the longest first.
  std::vector<Total> Totals() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, Total, std::less<>> m_totals;
};

// Adds the time from its making to its end to one step; nothing without timings.
class TimedStep {
 public:
  TimedStep(StepTimings* timings, std::string_view step)
      : m_timings(timings), m_step(step), m_start(timings != nullptr ? StepTimings::Clock::now() : StepTimings::Clock::time_point{}) {}
  ~TimedStep() {
    if (m_timings != nullptr) m_timings->Add(m_step, StepTimings::Clock::now() - m_start);
  }
  TimedStep(const TimedStep&) = delete;
  TimedStep& operator=(const TimedStep&) = delete;

 private:
  StepTimings* m_timings;
  std::string_view m_step;
  StepTimings::Clock::time_point m_start;
};

}  // namespace ombrel::host
