/*
 * Turns the carried entry-point text into a script file name, filling in defaults before it checks
 * the result.
 */
#include "addin/external/python_entry_script.h"

#include "addin/external/contained_path.h"

namespace ombrel {

std::string TrimEntryPoint(std::string_view text) {
  // The explicit length keeps the final NUL in the set; a view made from the bare literal would
  // stop before it.
  constexpr std::string_view kTrimmed(" \t\r\n\v\f\0", 7);
  const size_t first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kTrimmed);
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> EntryScriptName(std::string_view text) {
  std::string name = TrimEntryPoint(text);
  if (name.empty()) name = "main";
  if (!name.ends_with(".py")) name += ".py";
  // The checks see the completed name: blank text has become "main.py" and "run" has become
  // "run.py".
  if (name.front() == '-' || name.find_first_of("/\\") != std::string::npos) return std::nullopt;
  if (!ContainedPath(name)) return std::nullopt;
  return name;
}

}  // namespace ombrel
