// xlAutoClose: takes the add-in down in its fixed order.
#include "addin/external/external_lifecycle.h"
#include "addin/luau/luau_engine_lifecycle.h"
#include "addin/rtd/rtd_lifecycle.h"
#include "addin/shell/addin_state.h"
#include "addin/shell/export_guard.h"
#include "addin/shell/keepalive_macro.h"
#include "addin/shell/logging_setup.h"

namespace ombrel {
namespace {

int Shutdown() {
  auto log = ShellLogger();
  log->info("xlAutoClose starting...");
  EndKeepalive();
  if (g_async_initialized.load()) {
    log->info("Shutting down RTDCache first to unblock RTD server");
    ShutdownRTD(log);
    StopExternalFunctions(log);
  } else {
    log->info("Async was not initialized, skipping RTD shutdown");
  }
  log->info("Shutting down Luau engine");
  ShutdownLuauEngine(g_luau_engine_owner);
  // Each Excel call owns its temporaries, so the pool is already empty.
  log->info("Freeing temp pool");
  log->info("xlAutoClose complete");
  log->flush();
  return 1;
}

}  // namespace
}  // namespace ombrel

OMBREL_EXPORT int xlAutoClose() { return ombrel::GuardExport("xlAutoClose", 1, ombrel::Shutdown); }
