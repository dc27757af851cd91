#pragma once
// Starts copies of one worker command line and stops every started worker.
#include <cstdint>
#include <functional>
#include <memory>

#include "addin/external/external_process.h"
#include "addin/external/runtime_config.h"
#include "common/platform_process.h"
#include "spdlog/logger.h"

namespace ombrel {

// More workers than this are never started for one request.
inline constexpr std::int32_t kMaxSpawnCount = 32;

enum class ProcessShutdown {
  Wait,         // give all processes one second together to end, then terminate those left
  TerminateNow  // terminate without waiting (the library's unload, under the loader lock)
};

class ExternalProcessManager {
 public:
  using Starter = std::function<platform::StartedProcess(const platform::ProcessStart&)>;

  // Starts `config.spawn_count` copies (at most kMaxSpawnCount) and appends
  // them to g_external_processes. True when every copy started; a failed start
  // stops every listed process and answers false.
  static bool SpawnProcesses(std::shared_ptr<spdlog::logger> logger, const RuntimeConfig& config);
  // The same with the process start given, for tests.
  static bool SpawnProcesses(std::shared_ptr<spdlog::logger> logger, const RuntimeConfig& config,
                             const Starter& start);

  // Stops every listed process and empties the list.
  static void ShutdownProcesses(std::shared_ptr<spdlog::logger> logger,
                                ProcessShutdown mode = ProcessShutdown::Wait);
};

}  // namespace ombrel
