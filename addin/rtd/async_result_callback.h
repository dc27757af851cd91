#pragma once
// What the engine calls, exactly once per asynchronous execution, with the
// execution's result. The RTD bridge makes one per topic (async_completion.h).
//
// The result tells the bridge what to do with the topic:
// - #N/A: no asynchronous Luau state became free in time. Nothing ran, so
//   nothing is final: the bridge caches nothing and marks the topic dirty,
//   which makes Excel calculate the cell again and so start the call again.
// - #VALUE!: the script failed; any other value: the function's result. Both
//   are the call's final value, cached as complete.
// The callback may block its caller only briefly and never throws.
#include <functional>

#include "addin/shell/xl_value.h"

namespace ombrel {

using AsyncResultCallback = std::function<void(XLValue)>;

}  // namespace ombrel
