// The module entry. Runs under the loader lock: nothing here may wait for a
// thread or for ZeroMQ's threads.
#include <windows.h>

#include "addin/external/external_lifecycle.h"
#include "addin/rtd/rtd_lifecycle.h"
#include "addin/shell/addin_state.h"
#include "common/per_thread.h"
#include "common/platform.h"

namespace {

void ProcessEnding() {
  ombrel::platform::DebugOutput("[XLL] DllMain: PROCESS_DETACH - Excel is shutting down\n");
  ombrel::g_process_exiting.store(true);
  ombrel::platform::DebugOutput("[XLL] DllMain: Calling std::_Exit(0) to avoid destructor hangs\n");
  ombrel::platform::ExitProcessNow(0);
}

void AddinUnloading() {
  ombrel::platform::DebugOutput("[XLL] DllMain: PROCESS_DETACH - XLL being unloaded (Excel still running)\n");
  ombrel::g_process_exiting.store(false);
  if (!ombrel::g_async_initialized.load()) {
    ombrel::platform::DebugOutput("[XLL] DllMain: Async was not initialized, skipping cleanup\n");
    return;
  }
  try {
    // Nothing here waits: threads are asked to stop, ZeroMQ contexts are
    // left and workers terminated (xlAutoClose ended all of it already unless
    // Excel never closed the add-in).
    ombrel::ReleaseRTDForUnload();
    ombrel::ReleaseExternalForUnload();
    ombrel::platform::DebugOutput("[XLL] DllMain: Async cleanup complete\n");
  } catch (...) {
    ombrel::platform::DebugOutput("[XLL] DllMain: Exception during async cleanup (ignored)\n");
  }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      ombrel::platform::DebugOutput("[XLL] DllMain: DLL_PROCESS_ATTACH - XLL loading\n");
      break;
    case DLL_THREAD_DETACH:
      ombrel::ReleaseThreadObjects();
      break;
    case DLL_PROCESS_DETACH:
      if (reserved != nullptr) {
        ProcessEnding();
      } else {
        ombrel::ReleaseThreadObjects();
        AddinUnloading();
      }
      break;
    default:
      break;
  }
  return TRUE;
}
