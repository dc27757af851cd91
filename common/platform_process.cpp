#include "common/platform_process.h"

#include <algorithm>
#include <utility>

namespace ombrel::platform {

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Lets go of the child held so far before its fields are overwritten; a newly constructed
    // object holds none.
    Release();
    m_process = std::exchange(other.m_process, nullptr);
    m_thread = std::exchange(other.m_thread, nullptr);
    m_processId = std::exchange(other.m_processId, 0);
    m_threadId = std::exchange(other.m_threadId, 0);
    m_reaped = std::exchange(other.m_reaped, false);
    m_status = std::exchange(other.m_status, 0);
  }
  return *this;
}

Process::~Process() { Release(); }

std::vector<WaitResult> WaitForAllExit(std::span<Process* const> processes, std::chrono::milliseconds timeout) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<WaitResult> results;
  results.reserve(processes.size());
  // The processes run on together, so waiting for each in turn until the one
  // deadline waits for all at once; past it, each is only looked at.
  for (Process* process : processes) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    results.push_back(WaitForExit(*process, std::max(left, milliseconds(0))));
  }
  return results;
}

}  // namespace ombrel::platform
