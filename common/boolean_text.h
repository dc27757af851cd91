#pragma once
// Booleans as the value texts between processes carry them.
#include <optional>
#include <string_view>

namespace ombrel {

// The boolean of a whole text: "true" or "false" in any case, "1" or "0".
// Nothing for anything else ("yes", "", " true", "01").
std::optional<bool> ReadBooleanText(std::string_view text);

}  // namespace ombrel
