#pragma once
// The host's clock, as Excel's date-time serial number (days since 1899-12-30).
// Virtual: it moves only when the host advances it, so timer series run at once.
#include <mutex>

namespace ombrel::host {

class HostClock {
 public:
  static constexpr double kSecond = 1.0 / 86400.0;
  // 2025-12-09 12:00:00.
  static constexpr double kDefaultStart = 46000.5;

  explicit HostClock(double start = kDefaultStart) : m_now(start) {}

  double Now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
  }
  void Set(double serial) {
    std::lock_guard lock(m_mutex);
    m_now = serial;
  }
  // Moves forward only.
  void AdvanceTo(double serial) {
    std::lock_guard lock(m_mutex);
    if (serial > m_now) m_now = serial;
  }

 private:
  mutable std::mutex m_mutex;
  double m_now;
};

}  // namespace ombrel::host
