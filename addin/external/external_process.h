#pragma once
// One started worker process and the process-wide list of them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "addin/external/runtime_config.h"
#include "addin/external/worker_restarts.h"
#include "common/platform_process.h"
#include "spdlog/logger.h"

namespace ombrel {

using ProcessStarter = std::function<platform::StartedProcess(const platform::ProcessStart&)>;

struct ExternalProcess {
  platform::Process process;  // owns the process and first-thread handles
  RuntimeConfig config;       // the record it was started from

  // What starts it again once it has ended.
  platform::ProcessStart start;
  ProcessStarter starter;
  RestartSchedule restarts;
  std::chrono::steady_clock::time_point startedAt;
  std::optional<std::chrono::steady_clock::time_point> restartAt;  // set while it waits to start again
  bool givenUp = false;

  std::uint32_t ProcessId() const { return process.ProcessId(); }
  std::uint32_t ThreadId() const { return process.ThreadId(); }
};

// In start order. The thread that opens, closes or unloads the add-in adds and
// removes records; the worker watcher starts the process of a record again
// in its place. Both hold g_external_processes_lock.
extern std::vector<ExternalProcess>& g_external_processes;
extern std::mutex& g_external_processes_lock;

// The system's text for a failed start's error code, or "Unknown error".
std::string StartErrorText(unsigned long code);
// Warns when a started worker is outside the add-in's job object.
void WarnOutsideJob(spdlog::logger& log, std::uint32_t processId, bool inJob);

}  // namespace ombrel
