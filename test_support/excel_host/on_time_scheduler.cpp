/*
 * Keeps the macros waiting for a clock time in an unsorted list and searches it for the earliest
 * on demand. Schedule adds entries, Cancel and TakeDue remove them, and the queries return copies.
 * One mutex guards the list for the length of each method, so a returned time can be out of date
 * once another thread acts.
 */
#include "test_support/excel_host/on_time_scheduler.h"

#include <algorithm>
#include <cmath>

#include "test_support/excel_host/registration.h"

namespace ombrel::host {

namespace {
// Excel matches a cancelled time to about a millisecond.
constexpr double kTimeTolerance = 1e-3 / 86400.0;

// Equal times fall back to the call number, so two macros set for 46000.5 come out in scheduling
// order.
bool Earlier(const ScheduledMacro& a, const ScheduledMacro& b) {
  return a.time < b.time || (a.time == b.time && a.seq < b.seq);
}
}  // namespace

void OnTimeScheduler::Schedule(double time, WString macro, std::uint64_t seq) {
  std::lock_guard lock(m_mutex);
  m_entries.push_back(ScheduledMacro{time, std::move(macro), seq});
}

bool OnTimeScheduler::Cancel(double time, WStringView macro) {
  std::lock_guard lock(m_mutex);
  auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const ScheduledMacro& e) {
    // An exact comparison could miss a time that the add-in computed again with different
    // rounding.
    return SameName(e.macro, macro) && std::fabs(e.time - time) <= kTimeTolerance;
  });
  if (it == m_entries.end()) return false;
  // Only the first match goes; a duplicate entry stays scheduled.
  m_entries.erase(it);
  return true;
}

std::optional<ScheduledMacro> OnTimeScheduler::TakeDue(double time) {
  std::lock_guard lock(m_mutex);
  auto it = std::min_element(m_entries.begin(), m_entries.end(), Earlier);
  if (it == m_entries.end() || it->time > time) return std::nullopt;
  ScheduledMacro due = *it;
  m_entries.erase(it);
  return due;
}

std::optional<double> OnTimeScheduler::NextTime() const {
  std::lock_guard lock(m_mutex);
  auto it = std::min_element(m_entries.begin(), m_entries.end(), Earlier);
  if (it == m_entries.end()) return std::nullopt;
  return it->time;
}

std::vector<ScheduledMacro> OnTimeScheduler::Pending() const {
  std::lock_guard lock(m_mutex);
  std::vector<ScheduledMacro> entries = m_entries;
  std::sort(entries.begin(), entries.end(), Earlier);
  return entries;
}

void OnTimeScheduler::Clear() {
  std::lock_guard lock(m_mutex);
  m_entries.clear();
}

}  // namespace ombrel::host
