#include "common/platform_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace ombrel::platform {

struct ProcessAccess {
  static void Fill(Process& p, pid_t pid) { p.m_processId = static_cast<std::uint32_t>(pid); }
  static pid_t Pid(const Process& p) { return static_cast<pid_t>(p.m_processId); }
  static bool Reaped(const Process& p) { return p.m_reaped; }
  static int Status(const Process& p) { return p.m_status; }
  // Collects the exit status if the process has ended; true once it has.
  static bool Poll(Process& p) {
    // A second waitpid on a reaped pid would fail or reach a different child.
    if (p.m_reaped) return true;
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(p.m_processId), &status, WNOHANG);
    // With WNOHANG, waitpid gives 0 while the child runs and -1 on error; both count as not ended.
    if (r != static_cast<pid_t>(p.m_processId)) return false;
    p.m_reaped = true;
    // A signal death becomes 128 plus the signal number, so SIGKILL (9) reads as 137. No result
    // reaches kStillActive (259), since exit statuses stop at 255.
    p.m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
};

namespace {

// Splits a command line as the Windows C runtime does: blanks separate
// arguments outside double quotes; 2n backslashes before a quote give n
// backslashes and the quote delimits, 2n+1 give n and a literal quote;
// other backslashes are literal.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < n && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < n && line[i] == '"') {
        // Three backslashes and a quote give one backslash and a literal quote; two give one
        // backslash and toggle quoting.
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        // Takes one ordinary character; an unquoted blank is left for the loop condition, which
        // ends the argument there.
        if (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    // Also reached with an empty string, so a bare pair of quotes yields an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

// A child that has ended is reaped; one that runs is left alone.
void Process::Release() noexcept {
  if (m_processId != 0) ProcessAccess::Poll(*this);
  m_processId = 0;
  m_reaped = false;
}

StartedProcess StartProcess(const ProcessStart& start) {
  StartedProcess result;
  std::vector<std::string> args = SplitCommandLine(start.commandLine);
  if (args.empty()) args.push_back(start.program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string output = start.outputFile.string();
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string folder = start.workingDirectory.string();
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const std::string program = start.program.string();
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.error = static_cast<unsigned long>(rc);
    return result;
  }
  ProcessAccess::Fill(result.process, pid);
  return result;
}

WaitResult WaitForExit(Process& process, std::chrono::milliseconds timeout) {
  if (!process) return WaitResult::Failed;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Polling comes before the deadline check, so a zero timeout still notices a child that has
    // already ended.
    if (ProcessAccess::Poll(process)) return WaitResult::Exited;
    if (std::chrono::steady_clock::now() >= deadline) return WaitResult::TimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<std::uint32_t> ExitCode(Process& process) {
  if (!process) return std::nullopt;
  if (!ProcessAccess::Poll(process)) return kStillActive;
  return static_cast<std::uint32_t>(ProcessAccess::Status(process));
}

bool Terminate(Process& process, std::uint32_t) {
  if (!process) {
    errno = ESRCH;
    return false;
  }
  // Once reaped, the pid may belong to another process and must not be signalled. An ended but
  // unreaped child still reserves its pid.
  if (ProcessAccess::Reaped(process)) return true;
  return ::kill(ProcessAccess::Pid(process), SIGKILL) == 0;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::string ErrorText(unsigned long code) { return std::strerror(static_cast<int>(code)); }

}  // namespace ombrel::platform
