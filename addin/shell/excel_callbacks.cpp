// The Excel callbacks besides open and close: the Add-in Manager's, the
// release of returned values, and the callback entry of hosts that load the
// add-in outside Excel.
#include "addin/shell/excel_api.h"

OMBREL_EXPORT int xlAutoAdd() { return 1; }

OMBREL_EXPORT int xlAutoRemove() { return 1; }

// Only ReturnTempString hands out DLL-free values, and its ring releases them.
OMBREL_EXPORT void xlAutoFree12(XLOPER12*) {}

OMBREL_EXPORT void SetExcel12EntryPt(Excel12Proc entry) { ombrel::excel::SetEntryPoint(entry); }
