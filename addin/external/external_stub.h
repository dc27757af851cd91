#pragma once
// The external stub: one implementation, exported as STUB_EXT_001 ..
// STUB_EXT_050 and registered with Excel as "QQQQQQQQQ" (main thread only).
// A bound stub hands the call to ExternalRPCWrapper with the arguments the
// formula gave (left-out ones dropped, later ones moving up).
#include "addin/shell/excel_api.h"
#include "addin/shell/stub_family.h"
#include "addin/shell/xl_value.h"
#include "common/per_thread.h"

namespace ombrel {

// Serves one call of the stub `stubName`. The stub's own answers (#N/A when
// unbound, #VALUE! after an exception) go into `slot`.
XLOPER12* RunExternalStub(const char* stubName, XLValue& slot, const StubArguments& args) noexcept;

template <int N>
XLOPER12* ExternalStub(const XLOPER12* a1, const XLOPER12* a2, const XLOPER12* a3, const XLOPER12* a4,
                       const XLOPER12* a5, const XLOPER12* a6, const XLOPER12* a7, const XLOPER12* a8) noexcept {
  XLValue* slot;
  try {
    slot = &PerThread<XLValue, StubTag<StubFamily::External, N>>();
  } catch (...) {
    return nullptr;  // no memory for the slot: Excel shows #NUM!
  }
  return RunExternalStub(StubName(StubFamily::External, N), *slot, {a1, a2, a3, a4, a5, a6, a7, a8});
}

}  // namespace ombrel
