#pragma once
// Steady-clock deadlines that never overflow.
#include <chrono>
#include <cstdint>

namespace ombrel {

using SteadyClock = std::chrono::steady_clock;

// `from` + `ms` milliseconds, saturated at the clock's end; `from` for ms <= 0.
inline SteadyClock::time_point DeadlineAfterMs(std::int64_t ms, SteadyClock::time_point from = SteadyClock::now()) {
  if (ms <= 0) return from;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - from).count();
  if (ms >= room) return SteadyClock::time_point::max();
  return from + std::chrono::milliseconds(ms);
}

}  // namespace ombrel
