// xlAutoOpen: brings the add-in up in its fixed order.
#include <filesystem>

#include "addin/external/external_lifecycle.h"
#include "addin/external/python_resources.h"
#include "addin/luau/luau_engine_lifecycle.h"
#include "addin/luau/luau_registration.h"
#include "addin/rtd/rtd_lifecycle.h"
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

// The add-in's name from Excel, asked once: the async decision's folder test
// (when it runs), the script functions' registration and the add-in path
// share it, and its checked value serves the other registrations.
class XllName {
 public:
  const ExcelResult& Get() {
    if (!m_asked) {
      m_value = GetXllName();
      m_asked = true;
    }
    return m_value;
  }

 private:
  bool m_asked = false;
  ExcelResult m_value;
};

// The xrpc folder test of the async decision: needs the add-in's name from
// Excel and the local application data folder.
bool AddinHasDefinitions(XllName& xllName) {
  const ExcelResult& name = xllName.Get();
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
  XllName xllName;
  const bool wantAsync = DecideAsync(platform::FindRcData(module, "OMBREL_NEEDS_ASYNC"),
                                     [&xllName] { return AddinHasDefinitions(xllName); }, *log);

  // 5. The Luau engine with the module's scripts.
  if (!CreateLuauEngine(log, g_luau_engine_owner, module)) return 0;

  // 6. The script functions, asynchronous ones included whatever the decision.
  log->info("Registering Luau functions with Excel");
  if (!RegisterLuauFunctions(xllName.Get())) log->warn("Failed to register Luau functions with Excel");

  // 7. A carried Python package.
  log->info("Initializing Python resources");
  if (!InitializePythonResources(log, module)) log->error("Failed to initialize Python resources");

  // 8. The add-in's path.
  const ExcelResult& name = xllName.Get();
  if (!name.Ok()) {
    log->error("Failed to get XLL name");
    return 0;
  }
  if (!name.IsText()) {
    log->error("xlGetName returned unexpected type: {}", name.Oper().xltype);
    return 0;
  }
  const WString addinPath = name.View().AsWString();
  log->info("XLL path: {}", WideToUtf8(addinPath));

  // 9-10. The RTD server's deployment and the result cache.
  if (!wantAsync) {
    log->info("Async disabled - skipping RTD initialization");
  } else if (InitializeRTD(log, module, kRtdServerResourceId, addinPath)) {
    g_async_initialized.store(true);
    // 11. The external functions.
    StartExternalFunctions(log, addinPath, name);
  } else {
    log->warn("Failed to initialize RTD - async functions will not be available");
  }

  // 12. Load check.
  const ExcelResult loadCheck = RegisterWithExcel(name, kLoadCheckRegistration);
  if (!RegistrationAccepted(loadCheck)) {
    log->error("\"ombrel.OK\" registration failed ({})", DescribeResult(loadCheck));
  }

  // 13. Keepalive macro.
  if (wantAsync) {
    const ExcelResult keepalive = RegisterWithExcel(name, kKeepaliveRegistration);
    if (RegistrationAccepted(keepalive)) {
      log->info("InitKAMacro xlfRegister returned success");
    } else if (!keepalive.Ok()) {
      log->error("InitKAMacro registration failed with code: {}", keepalive.Code());
    } else {
      log->error("InitKAMacro registration refused ({})", DescribeResult(keepalive));
    }
    log->info("Running InitKAMacro (will retry later if no workbooks open)");
    StartKeepaliveSeries();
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
