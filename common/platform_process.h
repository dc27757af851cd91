#pragma once
// Child processes behind the platform seam. On Windows every process started
// here joins one process-wide job object that ends it when this process ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrel::platform {

#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
inline constexpr const char* kExecutableSuffix = ".exe";
inline constexpr bool kJobObjects = true;
#else
inline constexpr char kPathListSeparator = ':';
inline constexpr const char* kExecutableSuffix = "";
inline constexpr bool kJobObjects = false;
#endif

// Exit code of a process that has not ended (Windows' STILL_ACTIVE).
inline constexpr std::uint32_t kStillActive = 259;

struct ProcessStart {
  std::filesystem::path program;           // absolute; the system searches nothing
  std::string commandLine;                 // UTF-8, the whole line with the program first
  std::filesystem::path workingDirectory;  // empty: this process's current folder
  // Empty: the child has no standard handles of this process. Else its
  // standard output and error are appended to this file (made when missing)
  // and its standard input reads nothing.
  std::filesystem::path outputFile;
};

// One started child: owns its handles (Windows) or its pid until reaped (POSIX).
// Letting go of it neither waits for nor stops the process.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  explicit operator bool() const { return m_processId != 0; }
  std::uint32_t ProcessId() const { return m_processId; }
  std::uint32_t ThreadId() const { return m_threadId; }

 private:
  friend struct ProcessAccess;
  void Release() noexcept;

  void* m_process = nullptr;  // Windows process handle
  void* m_thread = nullptr;   // Windows handle of the first thread
  std::uint32_t m_processId = 0;
  std::uint32_t m_threadId = 0;
  bool m_reaped = false;  // POSIX: the exit status was collected
  int m_status = 0;       // POSIX: the collected exit code
};

struct StartedProcess {
  Process process;            // empty when the start failed
  unsigned long error = 0;    // system error code of a failed start
  bool inJob = false;         // Windows: the process joined the job object
};

// Starts `start.program` with `start.commandLine`, this process's
// environment, no console window and a hidden main window; the child inherits
// no handle but those of `start.outputFile`.
StartedProcess StartProcess(const ProcessStart& start);

enum class WaitResult { Exited, TimedOut, Failed };
WaitResult WaitForExit(Process& process, std::chrono::milliseconds timeout);

// Waits for several processes at once: all of them share the one `timeout`,
// however many there are. The result of each, in the order given.
std::vector<WaitResult> WaitForAllExit(std::span<Process* const> processes, std::chrono::milliseconds timeout);

// The exit code; kStillActive while the process runs; nothing when it cannot be read.
std::optional<std::uint32_t> ExitCode(Process& process);

// Ends the process at once with `exitCode` (POSIX: SIGKILL); false with
// LastError() set when the system refuses.
bool Terminate(Process& process, std::uint32_t exitCode);

std::uint32_t CurrentProcessId();

// The system's text for an error code; empty when it has none.
std::string ErrorText(unsigned long code);

}  // namespace ombrel::platform
