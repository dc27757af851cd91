/*
 * Guards a scope with a second thread that waits for either the destructor's signal or the time
 * limit, and kills the process on the latter. The two events order the threads: one tells the
 * constructor that the thread runs, the other tells the thread to stop.
 */
#include "test_support/excel_host/watchdog.h"

#include <cstdio>

namespace ombrel::host {

Watchdog::Watchdog(std::string what, std::chrono::milliseconds limit, int exitCode)
    : m_started(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_finished(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  const DWORD ms = static_cast<DWORD>(limit.count());
  m_thread = std::thread([this, what, ms, exitCode] {
    SetEvent(m_started);
    if (WaitForSingleObject(m_finished, ms) == WAIT_TIMEOUT) {
      std::fprintf(stderr, "excel_host: FAILED: %s did not finish within %lu ms\n", what.c_str(),
                   static_cast<unsigned long>(ms));
      std::fflush(stderr);
      // TerminateProcess does not flush the C streams, so buffered output would be lost without
      // this.
      std::fflush(stdout);
      TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
    }
  });
  if (WaitForSingleObject(m_started, ms) == WAIT_TIMEOUT) {
    // No thread can even start: another holds the loader lock for good.
    std::fprintf(stderr, "excel_host: FAILED: the watchdog for %s could not start within %lu ms\n", what.c_str(),
                 static_cast<unsigned long>(ms));
    std::fflush(stderr);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  }
}

Watchdog::~Watchdog() {
  // The event is manual-reset, so the signal holds even if the thread has not begun to wait. The
  // handles may be closed only after the join, as the thread uses them until then.
  SetEvent(m_finished);
  m_thread.join();
  CloseHandle(m_started);
  CloseHandle(m_finished);
}

}  // namespace ombrel::host
