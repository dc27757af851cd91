#pragma once
// Which program a command line starts. The program is found only as the
// absolute path the line gives or in the absolute folders of PATH, never in
// the current folder or the caller's own folder, and is then started by that
// path, quoted at the head of the line.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

struct ProgramAndArguments {
  std::string program;    // the first item, without its quotes
  std::string arguments;  // the rest of the line as written, from the blank on
};

// The first item of a command line: up to the closing quote when it opens with
// one, else up to the first blank. Empty when the line holds nothing.
ProgramAndArguments SplitCommandLine(std::string_view commandLine);

// The absolute path of `program` (UTF-8): an absolute path as given; a bare
// name searched in the absolute folders of `searchPath` (entries separated by
// `separator`, quotes around an entry ignored). `suffix` (".exe" on Windows) is
// appended to a name without extension. Nothing for a relative path with a
// folder part, or when no regular file is found.
std::optional<std::filesystem::path> ResolveProgram(std::string_view program, std::string_view searchPath,
                                                    char separator, std::string_view suffix);

// ResolveProgram with this process's PATH and the platform's separator and suffix.
std::optional<std::filesystem::path> ResolveProgramOnPath(std::string_view program);

// `text` between double quotes. The text must hold none itself.
std::string Quoted(std::string_view text);

}  // namespace ombrel
