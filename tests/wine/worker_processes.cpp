/*
 * Extracts worker process ids from log messages, waits for or ends processes through Win32
 * handles, and times how long a formula takes to reach an expected value. Pids read from the log
 * can be passed to the process functions; no state is kept between calls.
 */
#include "tests/wine/worker_processes.h"

namespace ombrel::wine_tests {
namespace {

std::vector<DWORD> LoggedPids(const std::vector<std::string>& messages, const std::string& marker) {
  std::vector<DWORD> pids;
  for (const std::string& m : messages) {
    const size_t at = m.find(marker);
    // The marker for a first start does not match " started again with PID ", so restarts stay out
    // of that list.
    if (m.rfind("Process ", 0) == 0 && at != std::string::npos) {
      // Parsing stops at the first non-digit; stoul throws if no number follows the marker.
      pids.push_back(std::stoul(m.substr(at + marker.size())));
    }
  }
  return pids;
}

}  // namespace

std::vector<DWORD> StartedWorkers(const std::vector<std::string>& messages) {
  return LoggedPids(messages, " started with PID ");
}

std::vector<DWORD> RestartedWorkers(const std::vector<std::string>& messages) {
  return LoggedPids(messages, " started again with PID ");
}

bool ProcessEnds(DWORD pid, std::chrono::milliseconds within) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;  // gone already
  const bool ended = WaitForSingleObject(process, static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

bool Terminate(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  // TerminateProcess only initiates the end, so the wait, which needs SYNCHRONIZE, confirms it.
  const bool done = TerminateProcess(process, 9) && WaitForSingleObject(process, 20000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return done;
}

std::optional<std::chrono::milliseconds> UntilItComputes(host::ExcelHost& excel, const std::string& formula,
                                                         const host::Value& expected,
                                                         std::chrono::steady_clock::time_point since) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 60s;
  // The deadline is checked between rounds only: one begun at 59 s still finishes and may succeed.
  while (std::chrono::steady_clock::now() < end) {
    host::Workbook book = host::Workbook::Parse("A1: " + formula + "\n");
    excel.Recalculate(book);
    excel.RunRtd(book, 20s);
    if (book.Find("A1")->value == expected) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    }
  }
  return std::nullopt;
}

}  // namespace ombrel::wine_tests
