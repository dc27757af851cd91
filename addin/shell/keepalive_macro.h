#pragma once
// The keepalive command macro: once a workbook is open it keeps the add-in's
// RTD subscription; until then it has Excel run it again every 2 s, 60 times.
#include "addin/shell/excel_registration.h"

namespace ombrel {

constexpr int kKeepaliveMaxRetries = 60;
constexpr double kKeepaliveDelayDays = 2.0 / 86400.0;

extern const Registration kKeepaliveRegistration;

// One run of the macro; always 1.
int RunKeepaliveMacro();

// Cancels a run that Excel still has scheduled.
void CancelPendingKeepalive();

}  // namespace ombrel
