#pragma once
// The frames of one external call request, all UTF-8: the header
// "CALL|<function>|<topic>|<argument count>", then the value text of each
// argument (see rpc_argument.h). Workers take it from the broker's backend
// with the client's routing identity in front, and answer through the RTD
// server's command socket ("C" or "BC" with the topic); nothing comes back
// on this channel.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "addin/shell/excel_api.h"
#include "common/wide_text.h"

namespace ombrel {

// Nothing when an argument cannot be carried (see EncodeRpcArgument).
std::optional<std::vector<std::string>> BuildExternalRequest(const WString& function, const WString& topic,
                                                            std::span<const XLOPER12* const> args);

}  // namespace ombrel
