#pragma once
// The asynchronous stub: one implementation, exported as STUB_LUAUX_001 ..
// STUB_LUAUX_050 and registered with Excel as "QQQQQQQQQ" (main thread only).
// A call becomes a topic; unless RTDCache holds the topic's final value the
// function is queued on the engine, and the cell gets what
// InProcessAsyncWrapper gives for the topic.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "addin/rtd/async_result_callback.h"
#include "addin/shell/excel_api.h"
#include "addin/shell/xl_value.h"

namespace ombrel {

class LuauEngine;

inline constexpr int kAsyncStubCount = 50;

// How a stub hands an execution to the engine.
using AsyncExecute = std::function<void(LuauEngine& engine, const std::string& function,
                                        const std::vector<XLValue>& args, const AsyncResultCallback& callback)>;
// LuauEngine::ExecuteAsync.
const AsyncExecute& EngineExecuteAsync();

// Serves one call of the stub `stubName` with Excel's eight arguments. The
// stub's own answers (#N/A, #VALUE!) go into `slot`; otherwise the pointer is
// the wrapper's.
XLOPER12* RunAsyncStub(const char* stubName, XLValue& slot, const std::array<const XLOPER12*, 8>& args,
                       const AsyncExecute& execute = EngineExecuteAsync()) noexcept;

}  // namespace ombrel

#define OMBREL_DECLARE_ASYNC_STUB(NNN)                                                                          \
  OMBREL_EXPORT XLOPER12* STUB_LUAUX_##NNN(XLOPER12* a1, XLOPER12* a2, XLOPER12* a3, XLOPER12* a4, XLOPER12* a5, \
                                           XLOPER12* a6, XLOPER12* a7, XLOPER12* a8)

#define OMBREL_FOR_EACH_ASYNC_STUB(X)                                                                          \
  X(001, 1) X(002, 2) X(003, 3) X(004, 4) X(005, 5) X(006, 6) X(007, 7) X(008, 8) X(009, 9) X(010, 10)         \
  X(011, 11) X(012, 12) X(013, 13) X(014, 14) X(015, 15) X(016, 16) X(017, 17) X(018, 18) X(019, 19) X(020, 20) \
  X(021, 21) X(022, 22) X(023, 23) X(024, 24) X(025, 25) X(026, 26) X(027, 27) X(028, 28) X(029, 29) X(030, 30) \
  X(031, 31) X(032, 32) X(033, 33) X(034, 34) X(035, 35) X(036, 36) X(037, 37) X(038, 38) X(039, 39) X(040, 40) \
  X(041, 41) X(042, 42) X(043, 43) X(044, 44) X(045, 45) X(046, 46) X(047, 47) X(048, 48) X(049, 49) X(050, 50)

#define OMBREL_ASYNC_STUB_DECLARATION(NNN, N) OMBREL_DECLARE_ASYNC_STUB(NNN);
OMBREL_FOR_EACH_ASYNC_STUB(OMBREL_ASYNC_STUB_DECLARATION)
#undef OMBREL_ASYNC_STUB_DECLARATION
