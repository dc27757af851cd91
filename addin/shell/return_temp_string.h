#pragma once
#include "addin/shell/excel_api.h"
#include "common/wide_text.h"

namespace ombrel {

// Text result for Excel from the calling thread's ring of 12 slots, marked
// xlbitDLLFree; valid for the next 11 calls on the same thread.
XLOPER12* ReturnTempString(WStringView text);

}  // namespace ombrel
