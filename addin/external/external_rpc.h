#pragma once
// One worksheet call of an external function: the call becomes an RTD topic
// and is answered from RTDCache. A complete result is returned as Excel sees
// it; a pending one keeps the cell subscribed; a new call is cached as
// pending, subscribed and sent to the broker as a request, from which one
// worker takes it. The worker's result reaches the cache through the RTD
// server's broadcast, and Excel calculates the cell again.
#include <span>
#include <string>
#include <vector>

#include "addin/shell/excel_api.h"
#include "common/wide_text.h"

namespace ombrel {

// On Excel's main thread. `process` is empty for the default process; `args`
// are the call's arguments without the ones left out, borrowed for the call.
XLOPER12* ExternalRPCWrapper(const WString& function, const WString& process, std::span<const XLOPER12* const> args);

// Sends one request's frames on the socket of `process`: true when ZeroMQ
// took them all. A dropped socket ends the calls it still held.
bool SendExternalRPC(const WString& topic, const WString& function, const WString& process,
                     const std::vector<std::string>& frames);

}  // namespace ombrel
