/*
 * Splits a command line into program and arguments, and turns the program into the path of an
 * existing regular file. Absolute names are tested directly, and bare names are tried folder by
 * folder in search order, so the first match wins. ResolveProgramOnPath supplies the platform's
 * values to the general function.
 */
#include "addin/external/program_resolution.h"

#include <system_error>

#include "addin/external/utf8_path.h"
#include "common/platform.h"
#include "common/platform_process.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The file a name stands for in `folder`, with the suffix where the name has no extension.
std::optional<fs::path> Candidate(const fs::path& folder, const fs::path& name, std::string_view suffix) {
  fs::path file = folder / name;
  // `+=` extends the file name without a separator: "tool" with ".exe" becomes "tool.exe", while
  // "tool.bat" stays as it is.
  if (!name.has_extension() && !suffix.empty()) file += Utf8ToPath(suffix);
  if (IsRegularFile(file)) return file;
  return std::nullopt;
}

}  // namespace

ProgramAndArguments SplitCommandLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i < line.size() && line[i] == '"') {
    const size_t close = line.find('"', i + 1);
    // With no closing quote, the rest of the line is the program and there are no arguments.
    if (close == std::string_view::npos) return {std::string(line.substr(i + 1)), {}};
    // For "a b" -x, quotes included, the program is a b and the arguments are -x with the blank
    // before it, so they can follow a newly quoted program directly.
    return {std::string(line.substr(i + 1, close - i - 1)), std::string(line.substr(close + 1))};
  }
  size_t end = i;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  return {std::string(line.substr(i, end - i)), std::string(line.substr(end))};
}

std::optional<fs::path> ResolveProgram(std::string_view program, std::string_view searchPath, char separator,
                                       std::string_view suffix) {
  if (program.empty()) return std::nullopt;
  const fs::path name = Utf8ToPath(program);
  if (name.is_absolute()) return Candidate({}, name, suffix);
  if (name.has_parent_path() || name.has_root_path()) return std::nullopt;  // relative to some current folder
  if (name.filename() == "." || name.filename() == "..") return std::nullopt;
  size_t start = 0;
  // With `<=` a last entry after a separator is visited too. For a list of 3 characters such as
  // "a;b", `start` goes 0, 2, 4 and the loop ends.
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(separator, start);
    if (end == std::string_view::npos) end = searchPath.size();
    std::string_view entry = searchPath.substr(start, end - start);
    // The size test keeps a lone quote from passing as a pair, where `size() - 2` would wrap
    // around.
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
    const fs::path folder = Utf8ToPath(entry);
    // An empty or relative entry would depend on the current folder, so it is skipped.
    if (!entry.empty() && folder.is_absolute()) {
      if (auto found = Candidate(folder, name, suffix)) return found;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> ResolveProgramOnPath(std::string_view program) {
  const std::string searchPath = platform::GetEnv("PATH").value_or("");
  return ResolveProgram(program, searchPath, platform::kPathListSeparator, platform::kExecutableSuffix);
}

std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

}  // namespace ombrel
