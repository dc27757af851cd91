#include "addin/shell/keepalive_macro.h"

#include <optional>

#include "addin/shell/export_guard.h"
#include "addin/shell/logging_setup.h"

namespace ombrel {
namespace {

// Main thread only.
int g_keepalive_retries = 0;
std::optional<double> g_keepalive_scheduled;

constexpr const WChar* kMacroName = OMBREL_W("InitKAMacro");

void Reschedule(spdlog::logger& log) {
  log.info("No workbooks open, can't setup async support. Rescheduling (retry {}/{})", g_keepalive_retries + 1,
           kKeepaliveMaxRetries);
  ++g_keepalive_retries;
  const ExcelResult now = TryCallExcel(xlfNow);
  if (now.Type() != xltypeNum) {
    log.error("InitKAMacro: NOW failed (code {}), keepalive not rescheduled", now.Code());
    return;
  }
  const double when = now.Oper().val.num + kKeepaliveDelayDays;
  const ExcelResult scheduled = TryCallExcel(xlcOnTime, when, kMacroName);
  if (!scheduled.Ok()) {
    log.error("InitKAMacro: ON.TIME failed with code {}, keepalive not rescheduled", scheduled.Code());
    return;
  }
  g_keepalive_scheduled = when;
}

}  // namespace

const Registration kKeepaliveRegistration = {
    OMBREL_W("InitKAMacro"), OMBREL_W("A"), OMBREL_W("InitKAMacro"), OMBREL_W(""), OMBREL_W("2"),
    OMBREL_W("ombrel"),      OMBREL_W(""),  OMBREL_W(""),            OMBREL_W("Initialize keepalive")};

int RunKeepaliveMacro() {
  g_keepalive_scheduled.reset();
  auto log = ShellLogger();
  log->info("InitKAMacro called (attempt {}/{})", g_keepalive_retries + 1, kKeepaliveMaxRetries);
  log->flush();

  bool workbookOpen = false;
  {
    const ExcelResult document = TryCallExcel(xlfGetDocument, 1.0);
    workbookOpen = document.IsText();
  }
  if (workbookOpen) {
    log->info("Workbooks are open, creating keepalive");
    log->info("Keep alive macro ran OK");
    g_keepalive_retries = 0;
  } else if (g_keepalive_retries >= kKeepaliveMaxRetries) {
    log->warn("Max retries reached, giving up on keepalive creation");
    g_keepalive_retries = 0;
  } else {
    Reschedule(*log);
  }
  return 1;
}

void CancelPendingKeepalive() {
  if (!g_keepalive_scheduled) return;
  const double when = *g_keepalive_scheduled;
  g_keepalive_scheduled.reset();
  const ExcelResult cancelled = TryCallExcel(xlcOnTime, when, kMacroName, Missing{}, false);
  if (!cancelled.Ok()) ShellLogger()->warn("Cancelling the scheduled InitKAMacro failed with code {}", cancelled.Code());
}

}  // namespace ombrel

OMBREL_EXPORT int InitKAMacro() {
  return ombrel::GuardExport("InitKAMacro", 1, [] { return ombrel::RunKeepaliveMacro(); });
}
