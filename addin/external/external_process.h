#pragma once
// One started worker process and the process-wide list of them.
#include <cstdint>
#include <vector>

#include "addin/external/runtime_config.h"
#include "common/platform_process.h"

namespace ombrel {

struct ExternalProcess {
  platform::Process process;  // owns the process and first-thread handles
  RuntimeConfig config;       // the record it was started from

  std::uint32_t ProcessId() const { return process.ProcessId(); }
  std::uint32_t ThreadId() const { return process.ThreadId(); }
};

// In start order. Only the thread that opens, closes or unloads the add-in
// touches it.
extern std::vector<ExternalProcess> g_external_processes;

}  // namespace ombrel
