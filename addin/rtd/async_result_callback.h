#pragma once
// What the engine calls, exactly once per asynchronous execution, with the
// execution's result. The RTD bridge makes one per topic.
#include <functional>

#include "addin/shell/xl_value.h"

namespace ombrel {

using AsyncResultCallback = std::function<void(XLValue)>;

}  // namespace ombrel
