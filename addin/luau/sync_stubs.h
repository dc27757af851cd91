#pragma once
// The exported synchronous stubs STUB_LUAU_001 .. STUB_LUAU_050, registered
// with Excel as "QQQQQQQQQ$".
#include "addin/shell/stub_family.h"

OMBREL_FOR_EACH_STUB_NUMBER(LUAU, OMBREL_DECLARE_STUB_EXPORT)
