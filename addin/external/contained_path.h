#pragma once
// Relative paths taken from outside (archive entry names, the venv folder
// name) that are sure to stay inside the folder they are joined to, on
// Windows as elsewhere.
#include <filesystem>
#include <optional>
#include <string_view>

namespace ombrel {

// `text` as a relative path of one or more components, '/' and '\' both
// separating; "." components and repeated separators are dropped. Nothing
// when the text is empty or rooted ("/x", "\\srv\s\x"), holds a ':' (drives
// such as "C:x", streams), a ".." component, a component ending in '.' or a
// blank, a control character or one of <>"|?*, text that is not UTF-8, or
// names a device such as CON, NUL, COM1, LPT1 or COM with a superscript digit (with or without
// extension).
std::optional<std::filesystem::path> ContainedPath(std::string_view text);

}  // namespace ombrel
