#pragma once
// The exported external stubs STUB_EXT_001 .. STUB_EXT_050.
#include "addin/external/external_stub.h"
#include "addin/shell/stub_family.h"

OMBREL_FOR_EACH_STUB_NUMBER(EXT, OMBREL_DECLARE_STUB_EXPORT)
