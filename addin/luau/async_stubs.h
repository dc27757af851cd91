#pragma once
// The exported asynchronous stubs STUB_LUAUX_001 .. STUB_LUAUX_050.
#include "addin/luau/async_stub.h"
#include "addin/shell/stub_family.h"

OMBREL_FOR_EACH_STUB_NUMBER(LUAUX, OMBREL_DECLARE_STUB_EXPORT)
