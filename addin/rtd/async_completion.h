#pragma once
// The completion of asynchronous script calls: the engine's callback stores
// the result in RTDCache, then tells the RTD server that the topic changed.
#include <chrono>

#include "addin/rtd/async_result_callback.h"
#include "addin/rtd/cached_value.h"
#include "common/wide_text.h"

namespace ombrel {

// A callback that completes `topic` for the call of key text `key` (it keeps
// its own copies). Calls of one key share one execution.
AsyncResultCallback MakeAsyncResultCallback(const WString& topic, const WString& key);

// Completes `topic` with the engine's result (see async_result_callback.h),
// cached under the call's key text. Never throws.
void OnAsyncResult(const WString& topic, const WString& key, XLValue result) noexcept;

// The cached form of a final result: numbers (integers too) as numbers,
// booleans, texts, arrays as grids (cells other than numbers, booleans and
// texts as empty text), errors as "#N/A", anything else as "#VALUE!", an
// array without cells too.
CachedValue ToCachedValue(const XLValue& result);

// Queues "D" for the topic with the RTD command client, to go `after` from
// now: true when queued; false while asynchronous support is off or the
// client is shut down.
bool SendRTDDirtyComplete(const WString& topic, std::chrono::milliseconds after = {});

// How long a call that found no free state waits before its cell is
// calculated again.
inline constexpr std::chrono::milliseconds kTransientRetryDelay{500};

}  // namespace ombrel
