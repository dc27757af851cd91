// xlAutoOpen: brings the add-in up in its fixed order.
#include <filesystem>
#include <optional>

#include "addin/luau/luau_engine_lifecycle.h"
#include "addin/luau/luau_registration.h"
#include "addin/shell/addin_state.h"
#include "addin/shell/async_decision.h"
#include "addin/shell/debugger_sink.h"
#include "addin/shell/excel_registration.h"
#include "addin/shell/export_guard.h"
#include "addin/shell/keepalive_macro.h"
#include "addin/shell/load_check.h"
#include "addin/shell/logging_setup.h"
#include "addin/shell/version.h"
#include "common/platform.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// The xrpc folder test of the async decision: needs the add-in's name from
// Excel and the local application data folder.
bool AddinHasDefinitions() {
  const ExcelResult name = GetXllName();
  if (!name.IsText()) return false;
  const auto appData = platform::LocalAppDataFolder();
  if (!appData) return false;
  return FolderHasDefinitions(XrpcFolder(*appData, fs::path(name.View().AsWString())));
}

int Startup() {
  // 1. Logger.
  std::shared_ptr<spdlog::logger> log = GetLogger("ombrel.WinXLL");
  log->sinks().push_back(std::make_shared<DebuggerSink>());

  // 2. Arguments of Excel calls are owned by each call, so no temporaries linger.
  log->info("ombrel v{} xlAutoOpened", kAddinVersion);

  // 3. Module handle.
  const platform::ModuleHandle module = platform::ModuleFromAddress(reinterpret_cast<const void*>(&Startup));
  if (module == nullptr) {
    log->error("Failed to get module handle for async check: {}", platform::LastError());
    return 0;
  }

  // 4. Async decision.
  const bool wantAsync = DecideAsync(platform::FindRcData(module, "OMBREL_NEEDS_ASYNC"), AddinHasDefinitions, *log);

  // 5. The Luau engine with the module's scripts.
  if (!CreateLuauEngine(log, g_luau_engine_owner, module)) return 0;

  // 6. The script functions, asynchronous ones included whatever the decision.
  log->info("Registering Luau functions with Excel");
  if (!RegisterLuauFunctions()) log->warn("Failed to register Luau functions with Excel");

  // 7. A carried Python package comes here.

  // 8. The add-in's path.
  std::optional<fs::path> addinPath;
  {
    const ExcelResult name = GetXllName();
    if (!name.Ok()) {
      log->error("Failed to get XLL name");
      return 0;
    }
    if (!name.IsText()) {
      log->error("xlGetName returned unexpected type: {}", name.Oper().xltype);
      return 0;
    }
    const WString path = name.View().AsWString();
    log->info("XLL path: {}", WideToUtf8(path));
    addinPath = fs::path(path);
  }

  // 9-11. RTD deployment and, behind it, the external functions.
  if (!wantAsync) log->info("Async disabled - skipping RTD initialization");

  // 12. Load check.
  {
    const ExcelResult name = GetXllName();
    if (name.IsText()) {
      RegisterWithExcel(name, kLoadCheckRegistration);
    } else {
      log->error("Failed to get XLL name, \"ombrel.OK\" not registered");
    }
  }

  // 13. Keepalive macro.
  if (wantAsync) {
    const ExcelResult name = GetXllName();
    const int code = name.IsText() ? RegisterWithExcel(name, kKeepaliveRegistration).Code() : name.Code();
    if (code == xlretSuccess) {
      log->info("InitKAMacro xlfRegister returned success");
    } else {
      log->error("InitKAMacro registration failed with code: {}", code);
    }
    log->info("Running InitKAMacro (will retry later if no workbooks open)");
    TryCallExcel(xlcRun, OMBREL_W("InitKAMacro"));
  } else {
    log->info("Async disabled - skipping keepalive macro registration");
  }

  // 14.
  log->info("All good, xlAutoOpen ran OK.");
  log->flush();
  return 1;
}

}  // namespace
}  // namespace ombrel

OMBREL_EXPORT int xlAutoOpen() { return ombrel::GuardExport("xlAutoOpen", 0, ombrel::Startup); }
