/*
 * Launches a program and tracks it until its exit code is known, with the Win32 process calls on
 * Windows and with posix_spawn, waitpid and signals elsewhere. Start fills m_handle, and only Wait
 * stores m_exitCode. Once that code is set, stop requests and kills do nothing and further waits
 * return it at once. The destructor kills what is left, waits up to ten seconds to collect it and
 * frees the handle.
 */
#include "tests/test_support/worker/child_process.h"

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
extern char** environ;
#endif

namespace ombrel::testing {

using namespace std::chrono_literals;

#ifdef _WIN32

struct ChildProcess::Handle {
  PROCESS_INFORMATION info{};
};

namespace {

// Quoting for the C runtime's reading of a command line.
std::wstring Quote(const std::string& arg) {
  std::wstring w(arg.begin(), arg.end());
  if (!w.empty() && w.find_first_of(L" \t\"") == std::wstring::npos) return w;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : w) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are escapes only in front of a quote, so a run of n becomes 2n+1 there and stays
    // n before other characters: one backslash and a quote turn into three backslashes and a
    // quote.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // The closing quote comes next, so a trailing run is doubled; otherwise its last backslash would
  // escape that quote.
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::pair<std::string, std::string>>& environment) {
  // Set in this process, because the null environment block passed below makes the child inherit
  // ours.
  for (const auto& [name, value] : environment) SetEnvironmentVariableA(name.c_str(), value.c_str());
  std::wstring commandLine = Quote(program);
  for (const auto& a : arguments) commandLine += L" " + Quote(a);
  const std::wstring application(program.begin(), program.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  auto* handle = new Handle;
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &handle->info)) {
    delete handle;
    return false;
  }
  m_handle = handle;
  return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (m_exitCode || !m_handle) return m_exitCode;
  if (WaitForSingleObject(m_handle->info.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(m_handle->info.hProcess, &code);
  m_exitCode = static_cast<int>(code);
  return m_exitCode;
}

void ChildProcess::RequestStop() { Kill(); }

void ChildProcess::Kill() {
  if (m_handle && !m_exitCode) TerminateProcess(m_handle->info.hProcess, 1);
}

ChildProcess::~ChildProcess() {
  if (!m_handle) return;
  Kill();
  Wait(10s);
  CloseHandle(m_handle->info.hThread);
  CloseHandle(m_handle->info.hProcess);
  delete m_handle;
}

#else

struct ChildProcess::Handle {
  pid_t pid = -1;
};

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    // The equals sign is part of the match, so replacing PATH leaves PATHEXT alone.
    for (const auto& [name, value] : environment) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // These point into args and env, which must not change until posix_spawn has returned.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  m_handle = new Handle{pid};
  return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (m_exitCode || !m_handle) return m_exitCode;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t r = waitpid(m_handle->pid, &status, WNOHANG);
    if (r == m_handle->pid) {
      // An end by signal becomes 128 plus the signal number, so SIGKILL (9) gives 137.
      m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return m_exitCode;
    }
    // Tested after waitpid, so even a zero limit looks once.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void ChildProcess::RequestStop() {
  // Once waitpid has collected the child its pid may be reused, so a known exit code must block
  // the signal.
  if (m_handle && !m_exitCode) kill(m_handle->pid, SIGTERM);
}

void ChildProcess::Kill() {
  if (m_handle && !m_exitCode) kill(m_handle->pid, SIGKILL);
}

ChildProcess::~ChildProcess() {
  if (!m_handle) return;
  Kill();
  Wait(10s);
  delete m_handle;
}

#endif

bool ChildProcess::Running() const {
  // Stays true until a Wait has seen the end, even if the program has already exited by itself.
  return m_handle && !m_exitCode;
}

}  // namespace ombrel::testing
