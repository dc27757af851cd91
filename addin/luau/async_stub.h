#pragma once
// The asynchronous stub: one implementation, exported as STUB_LUAUX_001 ..
// STUB_LUAUX_050 and registered with Excel as "QQQQQQQQQ" (main thread only).
// A call becomes a topic; unless RTDCache holds the topic's final value the
// function is queued on the engine, and the cell gets what
// InProcessAsyncWrapper gives for the topic.
#include <functional>
#include <string>
#include <vector>

#include "addin/rtd/async_result_callback.h"
#include "addin/shell/excel_api.h"
#include "addin/shell/stub_family.h"
#include "addin/shell/xl_value.h"
#include "common/per_thread.h"

namespace ombrel {

class LuauEngine;

// How a stub hands an execution to the engine.
using AsyncExecute = std::function<void(LuauEngine& engine, const std::string& function,
                                        const std::vector<XLValue>& args, const AsyncResultCallback& callback)>;
// LuauEngine::ExecuteAsync.
const AsyncExecute& EngineExecuteAsync();

// Serves one call of the stub `stubName` with Excel's eight arguments. The
// stub's own answers (#N/A, #VALUE!) go into `slot`; otherwise the pointer is
// the wrapper's.
XLOPER12* RunAsyncStub(const char* stubName, XLValue& slot, const StubArguments& args,
                       const AsyncExecute& execute = EngineExecuteAsync()) noexcept;

template <int N>
XLOPER12* AsyncStub(const XLOPER12* a1, const XLOPER12* a2, const XLOPER12* a3, const XLOPER12* a4,
                    const XLOPER12* a5, const XLOPER12* a6, const XLOPER12* a7, const XLOPER12* a8) noexcept {
  XLValue* slot;
  try {
    slot = &PerThread<XLValue, StubTag<StubFamily::LuauAsync, N>>();
  } catch (...) {
    return nullptr;  // no memory for the slot: Excel shows #NUM!
  }
  return RunAsyncStub(StubName(StubFamily::LuauAsync, N), *slot, {a1, a2, a3, a4, a5, a6, a7, a8});
}

}  // namespace ombrel
