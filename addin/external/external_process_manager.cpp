/*
 * Starts identical worker processes from one configured command line and stops them again. Each
 * copy goes from WorkerStart through the given starter into g_external_processes, which owns the
 * handles until ShutdownProcesses clears it. A start is all or nothing: when one copy fails, the
 * whole list is shut down, workers of earlier calls included.
 */
#include "addin/external/external_process_manager.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "addin/external/program_resolution.h"
#include "addin/external/utf8_path.h"
#include "common/platform.h"

namespace ombrel {

std::vector<ExternalProcess> g_external_processes;

namespace {

using std::chrono::milliseconds;

constexpr unsigned long kFileNotFound = 2;  // ERROR_FILE_NOT_FOUND and ENOENT alike

// The start of one worker: its program found, quoted at the head of the line.
std::optional<platform::ProcessStart> WorkerStart(const RuntimeConfig& config, spdlog::logger& log) {
  const ProgramAndArguments split = SplitCommandLine(config.command);
  const auto program = ResolveProgramOnPath(split.program);
  if (!program) {
    log.error("Program '{}' is neither an absolute path nor found in a folder of PATH", split.program);
    return std::nullopt;
  }
  platform::ProcessStart start;
  start.program = *program;
  // The resolved path replaces the program as configured, and the quotes keep a path with blanks
  // in one piece. Nothing is put between the two parts, so split.arguments must bring its own
  // leading blank.
  start.commandLine = Quoted(PathToUtf8(*program)) + split.arguments;
  start.workingDirectory = Utf8ToPath(config.working_directory);
  return start;
}

std::string SystemText(unsigned long code) {
  std::string text = platform::ErrorText(code);
  return text.empty() ? std::string("Unknown error") : text;
}

// Waits 1 s for the process to end by itself, then 2 s after the first terminate and 3 s after the
// second. That is up to 6 s for each process, one after another, so four stuck workers can hold up
// the close for 24 s.
void StopWithWaits(ExternalProcess& p, spdlog::logger& log) {
  const auto pid = p.ProcessId();
  if (platform::WaitForExit(p.process, milliseconds(1000)) == platform::WaitResult::Exited) {
    log.info("Process {} exited gracefully", pid);
    return;
  }
  log.warn("Process {} did not exit gracefully, force terminating", pid);
  if (!platform::Terminate(p.process, 1)) {
    log.error("TerminateProcess failed for PID {}: error code {}", pid, platform::LastError());
    // When terminating is refused there is no further wait; ShutdownProcesses drops the entry all
    // the same.
    return;
  }
  if (platform::WaitForExit(p.process, milliseconds(2000)) == platform::WaitResult::Exited) {
    log.info("Process {} terminated successfully", pid);
    return;
  }
  log.error("Process {} survived first TerminateProcess, trying again", pid);
  // The result is not looked at, since the wait that follows shows whether the process has ended.
  platform::Terminate(p.process, 1);
  if (platform::WaitForExit(p.process, milliseconds(3000)) == platform::WaitResult::Exited) {
    log.info("Process {} terminated on second attempt", pid);
  } else {
    log.error("Process {} still running after multiple termination attempts!", pid);
  }
}

// Requests the end and returns without confirming it, as the unload path requires.
void StopAtOnce(ExternalProcess& p, spdlog::logger& log) {
  if (!platform::Terminate(p.process, 1)) {
    log.error("TerminateProcess failed for PID {}: error code {}", p.ProcessId(), platform::LastError());
  }
}

}  // namespace

bool ExternalProcessManager::SpawnProcesses(std::shared_ptr<spdlog::logger> logger, const RuntimeConfig& config) {
  return SpawnProcesses(std::move(logger), config, &platform::StartProcess);
}

bool ExternalProcessManager::SpawnProcesses(std::shared_ptr<spdlog::logger> logger, const RuntimeConfig& config,
                                            const Starter& start) {
  spdlog::logger& log = *logger;
  std::int32_t count = config.spawn_count;
  // Returns before anything is started, so workers already listed keep running, unlike after a
  // failed start.
  if (count < 1) {
    log.warn("Invalid spawn_count: {}", count);
    return false;
  }
  // A request for 40 is cut to 32 and can still succeed.
  if (count > kMaxSpawnCount) {
    log.warn("spawn_count {} is above the limit of {}, starting {}", count, kMaxSpawnCount, kMaxSpawnCount);
    count = kMaxSpawnCount;
  }
  log.info("Spawning {} process(es): {}", count, config.command);
  for (std::int32_t i = 1; i <= count; ++i) {
    log.info("Starting process {}/{}: {}", i, count, config.command);
    platform::StartedProcess started;
    if (const auto how = WorkerStart(config, log)) {
      started = start(*how);
    } else {
      // started.process stays empty, so a program that was not found takes the same failure path
      // as a start the system refused.
      started.error = kFileNotFound;
    }
    if (!started.process) {
      log.error("Failed to start process {}/{}: {} (error code: {})", i, count, SystemText(started.error),
                started.error);
      log.error("  Command: {}", config.command);
      log.error("  Working directory: {}", config.working_directory.empty() ? "(current)" : config.working_directory);
      // If copy 3 of 3 fails, copies 1 and 2 are already listed and are stopped here, each with
      // the full waits.
      ShutdownProcesses(logger);
      return false;
    }
    // Read before the move below, which takes the process out of started.
    const auto pid = started.process.ProcessId();
    g_external_processes.push_back({std::move(started.process), config});
    log.info("Process {} started with PID {}", i, pid);
    if (platform::kJobObjects && !started.inJob) {
      log.warn("Process {} is not in the add-in's job object and may outlive Excel", pid);
    }
  }
  log.info("Successfully spawned {} process(es)", g_external_processes.size());
  return true;
}

void ExternalProcessManager::ShutdownProcesses(std::shared_ptr<spdlog::logger> logger, ProcessShutdown mode) {
  // Makes a repeated call harmless: an unload after a normal close finds the list empty and does
  // nothing.
  if (g_external_processes.empty()) return;
  spdlog::logger& log = *logger;
  log.info("Shutting down {} external process(es)", g_external_processes.size());
  for (ExternalProcess& p : g_external_processes) {
    if (mode == ProcessShutdown::Wait) {
      StopWithWaits(p, log);
    } else {
      StopAtOnce(p, log);
    }
  }
  g_external_processes.clear();  // closes the handles
  log.info("External process shutdown complete");
}

}  // namespace ombrel
