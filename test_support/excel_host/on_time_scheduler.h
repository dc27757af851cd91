#pragma once
// The macros that xlcOnTime scheduled: (time, macro name), run by the host's
// loop once its clock reaches the time.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/wide_text.h"

namespace ombrel::host {

struct ScheduledMacro {
  double time = 0;
  WString macro;
  std::uint64_t seq = 0;  // the xlcOnTime call that scheduled it
};

class OnTimeScheduler {
 public:
  void Schedule(double time, WString macro, std::uint64_t seq);
  // Removes the entry for that macro at that time; false when there is none.
  bool Cancel(double time, WStringView macro);
  // Takes the earliest entry due at or before `time` (ties in scheduling order).
  std::optional<ScheduledMacro> TakeDue(double time);
  std::optional<double> NextTime() const;
  std::vector<ScheduledMacro> Pending() const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<ScheduledMacro> m_entries;
};

}  // namespace ombrel::host
