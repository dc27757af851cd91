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

// The standard handles of a child whose output goes to a file: the file,
// opened for appending, and the null device as its input, both inheritable;
// the attribute list lets the child inherit these two alone.
class ChildOutput {
 public:
  ChildOutput() = default;
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;
  ~ChildOutput() {
    if (m_listReady) DeleteProcThreadAttributeList(AttributeList());
  }

  bool Open(const std::filesystem::path& file) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    m_output = Opened(CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!m_output) return false;
    m_input = Opened(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!m_input) return false;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    m_list.resize(size);
    if (!InitializeProcThreadAttributeList(AttributeList(), 1, 0, &size)) return false;
    m_listReady = true;
    m_handles[0] = m_input.get();
    m_handles[1] = m_output.get();
    return UpdateProcThreadAttribute(AttributeList(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, m_handles,
                                     sizeof m_handles, nullptr, nullptr) != FALSE;
  }
  HANDLE Input() const { return m_input.get(); }
  HANDLE Output() const { return m_output.get(); }
  LPPROC_THREAD_ATTRIBUTE_LIST AttributeList() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_list.data());
  }

 private:
  static HandleGuard Opened(HANDLE handle) {
    return HandleGuard(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
  }

  HandleGuard m_output;
  HandleGuard m_input;
  HANDLE m_handles[2] = {};
  std::vector<unsigned char> m_list;
  bool m_listReady = false;
};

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
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW;
  BOOL inherit = FALSE;
  ChildOutput output;
  if (!start.outputFile.empty()) {
    if (!output.Open(start.outputFile)) {
      result.error = GetLastError();
      return result;
    }
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = output.Input();
    startup.StartupInfo.hStdOutput = output.Output();
    startup.StartupInfo.hStdError = output.Output();
    startup.lpAttributeList = output.AttributeList();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    inherit = TRUE;
  }
  const std::wstring program = start.program.wstring();
  const std::wstring folder = start.workingDirectory.wstring();

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, inherit, flags, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
    result.error = GetLastError();
    return result;
  }
  ProcessAccess::Fill(result.process, info);
  const HANDLE job = WorkerJob();
  result.inJob = job != nullptr && AssignProcessToJobObject(job, info.hProcess);
  if (ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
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
