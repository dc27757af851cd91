#pragma once
// Starts copies of one worker command line and stops every started worker.
#include <cstdint>
#include <memory>
#include <vector>

#include "addin/external/external_process.h"
#include "addin/external/runtime_config.h"
#include "addin/external/worker_restarts.h"
#include "common/platform_process.h"
#include "spdlog/logger.h"

namespace ombrel {

// More workers than this are never started for one request.
inline constexpr std::int32_t kMaxSpawnCount = 32;

enum class ProcessShutdown {
  Wait,         // give all processes one second together to end, then terminate those left
  TerminateNow  // terminate without waiting (the library's unload, under the loader lock)
};

// One listed worker as it stands.
struct ListedProcess {
  std::uint32_t processId = 0;
  RuntimeConfig config;
};

class ExternalProcessManager {
 public:
  using Starter = ProcessStarter;

  // Starts `config.spawn_count` copies (at most kMaxSpawnCount) and appends
  // them to g_external_processes. True when every copy started; a failed start
  // stops every listed process and answers false. A listed worker that ends
  // is started again, with the same line in the same folder, as `restarts`
  // allows, until the shutdown.
  static bool SpawnProcesses(std::shared_ptr<spdlog::logger> logger, const RuntimeConfig& config);
  // The same with the process start and the restarts given, for tests.
  static bool SpawnProcesses(std::shared_ptr<spdlog::logger> logger, const RuntimeConfig& config,
                             const Starter& start, const WorkerRestartPolicy& restarts = {});

  // No listed worker is started again from now on; the shutdown does this first.
  static void StopRestarting();

  // Stops every listed process and empties the list.
  static void ShutdownProcesses(std::shared_ptr<spdlog::logger> logger,
                                ProcessShutdown mode = ProcessShutdown::Wait);

  // A copy of the list.
  static std::vector<ListedProcess> Listed();
};

}  // namespace ombrel
