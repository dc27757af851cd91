#pragma once
// Process-wide flags of the add-in shell.
#include <atomic>

namespace ombrel {

// Set once the RTD server was deployed and the result cache started; never cleared.
extern std::atomic<bool> g_async_initialized;
// Set by the DLL entry when the process ends, cleared when only the add-in unloads.
extern std::atomic<bool> g_process_exiting;

}  // namespace ombrel
