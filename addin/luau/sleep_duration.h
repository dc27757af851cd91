#pragma once
// Checks a script's sleep duration before it becomes a wait: negative and NaN
// durations are refused, and so are those whose milliseconds do not fit 32 bits
// (infinities included), so no out-of-range value reaches a conversion.
#include <cstdint>

namespace ombrel {

inline constexpr double kMaxSleepMilliseconds = 4294967295.0;

// The Luau error text for a duration that cannot be slept, or null.
inline const char* SleepDurationError(double seconds) {
  if (!(seconds >= 0.0)) return "sleep duration must be non-negative";
  if (!(seconds * 1000.0 <= kMaxSleepMilliseconds)) return "sleep duration is too long";
  return nullptr;
}

// Whole milliseconds of `seconds`, truncated toward zero; 0 for a duration that
// is not positive (NaN included), kMaxSleepMilliseconds at most. Never an
// out-of-range conversion.
inline std::int64_t SleepMilliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  if (!(ms > 0.0)) return 0;
  if (!(ms < kMaxSleepMilliseconds)) return static_cast<std::int64_t>(kMaxSleepMilliseconds);
  return static_cast<std::int64_t>(ms);
}

}  // namespace ombrel
