#pragma once
// The worker's entry script, named by the carried entry-point text.
#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

// `text` without blanks, line ends and NUL bytes at either end.
std::string TrimEntryPoint(std::string_view text);

// The script's file name: the trimmed text, "main" when that is empty, with
// ".py" appended unless it ends so. Nothing unless that is a plain file name
// (no folder part, drive, quote or device name, not an option).
std::optional<std::string> EntryScriptName(std::string_view text);

}  // namespace ombrel
