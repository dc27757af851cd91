#pragma once
// Ends the process when a call into the add-in does not return in time: a hung
// add-in must fail its test, not stall it. The watchdog thread is running
// before the constructor returns, so it does not need the loader lock later.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

namespace ombrel::host {

class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::milliseconds limit, int exitCode);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Disarms it.
  ~Watchdog();

 private:
  HANDLE m_started;
  HANDLE m_finished;
  std::thread m_thread;
};

}  // namespace ombrel::host
