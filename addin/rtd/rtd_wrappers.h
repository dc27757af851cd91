#pragma once
// The values that asynchronous and external worksheet calls return for their
// topic: the complete cached value, or Excel's value of an xlfRtd
// subscription to the topic (the placeholder until the result arrives).
// Results live in per-thread slots of each wrapper, valid until the same
// wrapper runs again on the same thread.
#include <optional>

#include "addin/rtd/cached_value.h"
#include "addin/shell/xl_value.h"
#include "common/wide_text.h"

namespace ombrel {

// For asynchronous script calls; `key` is the call's key text: a complete
// value cached for another call's key is not this call's.
XLOPER12* InProcessAsyncWrapper(const WString& topic, const WString& key);
// For external calls whose value is absent or pending.
XLOPER12* TarvelloWrapper(const WString& topic, const WString& key);
// TarvelloWrapper's subscription for a topic whose placeholder the caller has
// just stored, without looking the topic up again.
XLOPER12* TarvelloSubscription(const WString& topic);

// A complete cached value as Excel sees it: a text that is exactly an Excel
// error literal becomes that error ("#ERROR:..." becomes #VALUE!), a grid an
// array (its cells by the same rule); a grid without cells is #VALUE!.
XLValue CachedValueToExcel(const CachedValue& value);

// xlfRtd("ombrel.tarvello", missing, topic): a copy of Excel's value when the
// call succeeded (Excel's own goes back with xlFree), else nothing.
std::optional<XLValue> SubscribeRtd(const WString& topic);

}  // namespace ombrel
