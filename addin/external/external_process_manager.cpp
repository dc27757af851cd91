#include "addin/external/external_process_manager.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "addin/external/program_resolution.h"
#include "addin/external/utf8_path.h"
#include "addin/external/worker_watcher.h"
#include "common/platform.h"

namespace ombrel {

// Never destroyed: a worker watcher left running at process exit still finds them.
std::vector<ExternalProcess>& g_external_processes = *new std::vector<ExternalProcess>();
std::mutex& g_external_processes_lock = *new std::mutex();

std::string StartErrorText(unsigned long code) {
  std::string text = platform::ErrorText(code);
  return text.empty() ? std::string("Unknown error") : text;
}

void WarnOutsideJob(spdlog::logger& log, std::uint32_t processId, bool inJob) {
  if (platform::kJobObjects && !inJob) {
    log.warn("Process {} is not in the add-in's job object and may outlive Excel", processId);
  }
}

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

// Waits for all of `processes` within the one `timeout`; calls `exited` with
// the id of each that ended and answers the others.
template <typename Exited>
std::vector<ExternalProcess*> WaitForAll(const std::vector<ExternalProcess*>& processes, milliseconds timeout,
                                         Exited exited) {
  std::vector<platform::Process*> handles;
  for (ExternalProcess* p : processes) handles.push_back(&p->process);
  const std::vector<platform::WaitResult> results = platform::WaitForAllExit(handles, timeout);
  std::vector<ExternalProcess*> running;
  for (size_t i = 0; i < processes.size(); ++i) {
    if (results[i] == platform::WaitResult::Exited) {
      exited(processes[i]->ProcessId());
    } else {
      running.push_back(processes[i]);  // a failed wait counts as one that timed out
    }
  }
  return running;
}

// Every worker gets the same time to end, then those left are terminated:
// one budget for all of them, however many there are.
void StopWithWaits(std::vector<ExternalProcess>& processes, spdlog::logger& log) {
  std::vector<ExternalProcess*> all;
  for (ExternalProcess& p : processes) all.push_back(&p);
  const auto running =
      WaitForAll(all, milliseconds(1000), [&](auto pid) { log.info("Process {} exited gracefully", pid); });
  std::vector<ExternalProcess*> terminated;
  for (ExternalProcess* p : running) {
    log.warn("Process {} did not exit gracefully, force terminating", p->ProcessId());
    if (!platform::Terminate(p->process, 1)) {
      log.error("TerminateProcess failed for PID {}: error code {}", p->ProcessId(), platform::LastError());
      continue;
    }
    terminated.push_back(p);
  }
  const auto survivors =
      WaitForAll(terminated, milliseconds(2000), [&](auto pid) { log.info("Process {} terminated successfully", pid); });
  for (ExternalProcess* p : survivors) {
    log.error("Process {} survived first TerminateProcess, trying again", p->ProcessId());
    platform::Terminate(p->process, 1);
  }
  const auto left =
      WaitForAll(survivors, milliseconds(3000), [&](auto pid) { log.info("Process {} terminated on second attempt", pid); });
  for (ExternalProcess* p : left) {
    log.error("Process {} still running after multiple termination attempts!", p->ProcessId());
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
                                            const Starter& start, const WorkerRestartPolicy& restarts) {
  spdlog::logger& log = *logger;
  std::int32_t count = config.spawn_count;
  if (count < 1) {
    log.warn("Invalid spawn_count: {}", count);
    return false;
  }
  if (count > kMaxSpawnCount) {
    log.warn("spawn_count {} is above the limit of {}, starting {}", count, kMaxSpawnCount, kMaxSpawnCount);
    count = kMaxSpawnCount;
  }
  log.info("Spawning {} process(es): {}", count, config.command);
  for (std::int32_t i = 1; i <= count; ++i) {
    log.info("Starting process {}/{}: {}", i, count, config.command);
    platform::StartedProcess started;
    const auto how = WorkerStart(config, log);
    if (how) {
      started = start(*how);
    } else {
      started.error = kFileNotFound;
    }
    if (!started.process) {
      log.error("Failed to start process {}/{}: {} (error code: {})", i, count, StartErrorText(started.error),
                started.error);
      log.error("  Command: {}", config.command);
      log.error("  Working directory: {}", config.working_directory.empty() ? "(current)" : config.working_directory);
      ShutdownProcesses(logger);
      return false;
    }
    const auto pid = started.process.ProcessId();
    {
      std::lock_guard<std::mutex> lock(g_external_processes_lock);
      g_external_processes.push_back({std::move(started.process), config, *how, start, RestartSchedule(restarts),
                                      std::chrono::steady_clock::now(), std::nullopt, false});
    }
    log.info("Process {} started with PID {}", i, pid);
    WarnOutsideJob(log, pid, started.inJob);
  }
  log.info("Successfully spawned {} process(es)", Listed().size());
  WorkerWatcher::Instance().Watch(logger);
  return true;
}

void ExternalProcessManager::StopRestarting() { WorkerWatcher::Instance().Stop(); }

std::vector<ListedProcess> ExternalProcessManager::Listed() {
  std::lock_guard<std::mutex> lock(g_external_processes_lock);
  std::vector<ListedProcess> listed;
  for (const ExternalProcess& p : g_external_processes) listed.push_back({p.ProcessId(), p.config});
  return listed;
}

void ExternalProcessManager::ShutdownProcesses(std::shared_ptr<spdlog::logger> logger, ProcessShutdown mode) {
  std::unique_lock<std::mutex> lock(g_external_processes_lock, std::defer_lock);
  if (mode == ProcessShutdown::Wait) {
    WorkerWatcher::Instance().Stop();  // nothing is started again from here on
    lock.lock();
  } else {
    WorkerWatcher::Instance().Abandon();
    // The watcher holds the lock for a moment when it looks at the workers,
    // longer while it starts one, which cannot be waited for here: past a few
    // tries the workers are left to the job object, which ends them with Excel.
    for (int tries = 0; !lock.try_lock(); ++tries) {
      if (tries == 50) {
        platform::DebugOutput("[XLL] The worker processes are left running\n");
        return;
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  if (g_external_processes.empty()) return;
  spdlog::logger& log = *logger;
  log.info("Shutting down {} external process(es)", g_external_processes.size());
  if (mode == ProcessShutdown::Wait) {
    StopWithWaits(g_external_processes, log);
  } else {
    for (ExternalProcess& p : g_external_processes) StopAtOnce(p, log);
  }
  g_external_processes.clear();  // closes the handles
  log.info("External process shutdown complete");
}

}  // namespace ombrel
