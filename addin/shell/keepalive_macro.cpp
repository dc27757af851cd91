#include "addin/shell/keepalive_macro.h"

#include <algorithm>
#include <vector>

#include "addin/rtd/rtd_cache.h"
#include "addin/shell/export_guard.h"
#include "addin/shell/logging_setup.h"

namespace ombrel {
namespace {

// Main thread only.
int g_keepalive_retries = 0;
// Times of the runs this add-in scheduled that may not have run yet.
std::vector<double> g_keepalive_scheduled;

constexpr const WChar* kMacroName = OMBREL_W("InitKAMacro");

// Excel finds a pending run by its time and macro name, so `when` must be the exact number that
// scheduled it; the final false asks for removal.
void Cancel(double when) {
  const ExcelResult cancelled = TryCallExcel(xlcOnTime, when, kMacroName, Missing{}, false);
  if (!OnTimeAccepted(cancelled)) {
    ShellLogger()->warn("Cancelling the scheduled InitKAMacro failed ({})", DescribeResult(cancelled));
  }
}

// A run of a scheduled time has come (this run is one of them); later ones
// belong to another series, which this run replaces.
void SettleScheduledRuns() {
  if (g_keepalive_scheduled.empty()) return;
  std::vector<double> scheduled;
  scheduled.swap(g_keepalive_scheduled);
  const ExcelResult now = TryCallExcel(xlfNow);
  for (const double when : scheduled) {
    // If NOW fails, no time can be shown to have passed, so every recorded run is cancelled.
    if (now.Type() == xltypeNum && when <= now.Oper().val.num) continue;
    Cancel(when);
  }
}

void Reschedule(spdlog::logger& log, const char* reason) {
  log.info("{}. Rescheduling (retry {}/{})", reason, g_keepalive_retries + 1, kKeepaliveMaxRetries);
  ++g_keepalive_retries;
  const ExcelResult now = TryCallExcel(xlfNow);
  if (now.Type() != xltypeNum) {
    log.error("InitKAMacro: NOW failed (code {}), keepalive not rescheduled", now.Code());
    return;
  }
  const double when = now.Oper().val.num + kKeepaliveDelayDays;
  const ExcelResult scheduled = TryCallExcel(xlcOnTime, when, kMacroName);
  if (!OnTimeAccepted(scheduled)) {
    log.error("InitKAMacro: ON.TIME failed ({}), keepalive not rescheduled", DescribeResult(scheduled));
    return;
  }
  // Recorded only after Excel accepted it, so the list holds no run that was refused.
  g_keepalive_scheduled.push_back(when);
}

}  // namespace

const Registration kKeepaliveRegistration = {
    OMBREL_W("InitKAMacro"), OMBREL_W("A"), OMBREL_W("InitKAMacro"), OMBREL_W(""), OMBREL_W("2"),
    OMBREL_W("ombrel"),      OMBREL_W(""),  OMBREL_W(""),            OMBREL_W("Initialize keepalive")};

bool OnTimeAccepted(const ExcelResult& result) {
  if (!result.Ok() || result.Type() == xltypeErr) return false;
  return !(result.Type() == xltypeBool && result.Oper().val.xbool == 0);
}

int RunKeepaliveMacro() {
  auto log = ShellLogger();
  log->info("InitKAMacro called (attempt {}/{})", g_keepalive_retries + 1, kKeepaliveMaxRetries);
  log->flush();
  SettleScheduledRuns();

  bool workbookOpen = false;
  {
    // GET.DOCUMENT(1) gives the active workbook's name as text; any other result counts as no open
    // workbook.
    const ExcelResult document = TryCallExcel(xlfGetDocument, 1.0);
    workbookOpen = document.IsText();
  }
  const char* reason = "No workbooks open, can't setup async support";
  if (workbookOpen) {
    log->info("Workbooks are open, creating keepalive");
    RTDCache& cache = RTDCache::Instance();
    const bool created = cache.CreateKeepalive();
    cache.LogInitState();
    if (created) {
      log->info("Keep alive macro ran OK");
      g_keepalive_retries = 0;
      return 1;
    }
    reason = "Keepalive subscription failed";
  }
  // With a limit of 60, the first run and 60 rescheduled ones can fail before the series ends; the
  // count then returns to 0.
  if (g_keepalive_retries >= kKeepaliveMaxRetries) {
    log->warn("Max retries reached, giving up on keepalive creation");
    g_keepalive_retries = 0;
  } else {
    Reschedule(*log, reason);
  }
  return 1;
}

void StartKeepaliveSeries() {
  // A run of the earlier series may be due and still not have run: Excel
  // holds a due run back while it is busy (a dialog, a running macro).
  CancelPendingKeepalive();
  g_keepalive_retries = 0;
}

void CancelPendingKeepalive() {
  // The list is emptied first, so a cancellation that fails is logged but not tried again.
  std::vector<double> scheduled;
  scheduled.swap(g_keepalive_scheduled);
  for (const double when : scheduled) Cancel(when);
}

void EndKeepalive() {
  CancelPendingKeepalive();
  RTDCache::Instance().ForgetKeepalive();
}

}  // namespace ombrel

OMBREL_EXPORT int InitKAMacro() {
  return ombrel::GuardExport("InitKAMacro", 1, [] { return ombrel::RunKeepaliveMacro(); });
}
