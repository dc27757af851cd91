/*
 * Starts children with CreateProcessW and ties them to this process through a shared job object.
 * StartProcess creates the child suspended, hands its handles to a Process, tries to put it in the
 * job and then lets it run. Waiting, exit codes and termination work on the process handle kept
 * there, and Release closes both handles without ending the child. Text crosses the API as UTF-16
 * and is UTF-8 on the caller's side.
 */
#include "common/platform_process.h"

#include <windows.h>

#include <mutex>
#include <utility>
#include <vector>

#include "common/handle_guard.h"
#include "common/text_conversion.h"

namespace ombrel::platform {

struct ProcessAccess {
  static HANDLE Handle(const Process& p) { return static_cast<HANDLE>(p.m_process); }
  static void Fill(Process& p, const PROCESS_INFORMATION& info) {
    p.m_process = info.hProcess;
    p.m_thread = info.hThread;
    p.m_processId = info.dwProcessId;
    p.m_threadId = info.dwThreadId;
  }
};

namespace {

void FreeLocal(HLOCAL memory) { LocalFree(memory); }
using LocalGuard = Guard<HLOCAL, &FreeLocal>;

// The job every started process joins; closing its last handle, which the
// system does when this process ends, ends them all. Null when it cannot be made.
HANDLE WorkerJob() {
  static HandleGuard job;
  static std::once_flag once;
  std::call_once(once, [] {
    HandleGuard made(CreateJobObjectW(nullptr, nullptr));
    // The once flag is spent even when setup fails, so a failure leaves the job null for the rest
    // of the run.
    if (!made) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return;
    // Published after the kill-on-close limit is set, so callers never receive a job without it.
    job = std::move(made);
  });
  return job.get();
}

}  // namespace

void Process::Release() noexcept {
  if (m_thread != nullptr) CloseHandle(static_cast<HANDLE>(m_thread));
  if (m_process != nullptr) CloseHandle(static_cast<HANDLE>(m_process));
  m_thread = m_process = nullptr;
  m_processId = m_threadId = 0;
}

StartedProcess StartProcess(const ProcessStart& start) {
  StartedProcess result;
  std::wstring commandLine = Utf8ToWide(start.commandLine);
  // CreateProcessW may write into the command line, so it needs a mutable, terminated buffer.
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = start.showWindow ? SW_SHOW : SW_HIDE;
  // Suspended, the child cannot run code or start children of its own before it has joined the
  // job.
  const DWORD flags = CREATE_SUSPENDED | (start.showWindow ? 0 : CREATE_NO_WINDOW);
  const std::wstring program = start.program.wstring();
  const std::wstring folder = start.workingDirectory.wstring();

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
    result.error = GetLastError();
    return result;
  }
  // From here result.process owns both handles; info holds borrowed copies.
  ProcessAccess::Fill(result.process, info);
  const HANDLE job = WorkerJob();
  // Failing to join is not fatal: the child still runs, and inJob tells the caller.
  result.inJob = job != nullptr && AssignProcessToJobObject(job, info.hProcess);
  if (ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    // Saved first, because the cleanup calls below may change the last error. Assigning an empty
    // Process then closes the handles.
    result.error = GetLastError();
    TerminateProcess(info.hProcess, 1);
    result.process = Process();
  }
  return result;
}

WaitResult WaitForExit(Process& process, std::chrono::milliseconds timeout) {
  // A negative timeout becomes 0, which checks once without blocking.
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  switch (WaitForSingleObject(ProcessAccess::Handle(process), static_cast<DWORD>(ms))) {
    case WAIT_OBJECT_0:
      return WaitResult::Exited;
    case WAIT_TIMEOUT:
      return WaitResult::TimedOut;
    default:
      return WaitResult::Failed;
  }
}

std::optional<std::uint32_t> ExitCode(Process& process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(ProcessAccess::Handle(process), &code)) return std::nullopt;
  // A running process yields STILL_ACTIVE, the same 259 as kStillActive, so no translation is
  // needed.
  return code;
}

bool Terminate(Process& process, std::uint32_t exitCode) {
  // Termination is only requested here; use WaitForExit to learn when the process has ended.
  return TerminateProcess(ProcessAccess::Handle(process), exitCode) != FALSE;
}

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::string ErrorText(unsigned long code) {
  wchar_t* raw = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in raw, hence the cast of
  // its address; the guard frees that buffer. IGNORE_INSERTS leaves placeholders alone, as no
  // arguments are supplied.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                 reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  LocalGuard guard(raw);
  if (n == 0 || raw == nullptr) return {};
  std::wstring text(raw, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return WideToUtf8(text);
}

}  // namespace ombrel::platform
