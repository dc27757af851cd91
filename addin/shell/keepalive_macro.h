#pragma once
// The keepalive command macro: once a workbook is open it makes the add-in's
// RTD subscription; until then, and while the subscription fails, it has
// Excel run it again every 2 s, 60 times in one series.
#include "addin/shell/excel_registration.h"

namespace ombrel {

constexpr int kKeepaliveMaxRetries = 60;
constexpr double kKeepaliveDelayDays = 2.0 / 86400.0;

extern const Registration kKeepaliveRegistration;

// One run of the macro; always 1. A run cancels any other run still
// scheduled, so one series runs at a time.
int RunKeepaliveMacro();

// The next run begins a fresh series of 60 (each open of the add-in); the
// runs still scheduled, due ones too, are cancelled.
void StartKeepaliveSeries();

// Cancels every run that Excel may still have scheduled.
void CancelPendingKeepalive();

// Close: cancels the pending runs and forgets the keepalive subscription, so
// that the next open makes it again (the module may stay mapped between).
void EndKeepalive();

// Whether Excel took an ON.TIME: success and a value that is neither an
// error nor FALSE.
bool OnTimeAccepted(const ExcelResult& result);

}  // namespace ombrel
