#include "common/platform_memory.h"

#include <windows.h>
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2  // the counters from kernel32, without psapi.dll
#endif
#include <psapi.h>

namespace ombrel::platform {

std::size_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

}  // namespace ombrel::platform
