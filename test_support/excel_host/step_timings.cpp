/*
 * Sums call counts and durations per step name under one mutex, and hands them out as a sorted
 * copy.
 */
#include "test_support/excel_host/step_timings.h"

#include <algorithm>

namespace ombrel::host {

void StepTimings::Add(std::string_view step, Clock::duration took) {
  std::lock_guard lock(m_mutex);
  auto it = m_totals.find(step);
  if (it == m_totals.end()) it = m_totals.emplace(std::string(step), Total{std::string(step)}).first;
  ++it->second.count;
  it->second.time += took;
}

std::vector<StepTimings::Total> StepTimings::Totals() const {
  std::vector<Total> totals;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [step, total] : m_totals) totals.push_back(total);
  }
  // Sorts the copy outside the lock; steps with equal times keep the map's name order.
  std::stable_sort(totals.begin(), totals.end(), [](const Total& a, const Total& b) { return a.time > b.time; });
  return totals;
}

}  // namespace ombrel::host
