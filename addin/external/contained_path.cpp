/*
 * Rebuilds an outside text as a relative path, component by component, so a single bad component
 * refuses the whole text. ContainedPath rejects roots and colons before it cuts anything, and the
 * helpers then judge one component at a time.
 */
#include "addin/external/contained_path.h"

#include <array>
#include <cctype>
#include <string>

#include "addin/external/utf8_path.h"

namespace ombrel {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDeviceName(std::string_view component) {
  // Only the part before the first dot counts, without its trailing blanks: "nul .tar.gz" is
  // compared as "NUL" and refused.
  std::string base(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto name : kFixed) {
    if (base == name) return true;
  }
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         std::isdigit(static_cast<unsigned char>(base[3]));
}

bool IsAcceptable(std::string_view component) {
  if (component == "..") return false;
  // back() needs a non-empty component; ContainedPath skips the empty ones first.
  if (component.back() == '.' || component.back() == ' ') return false;
  for (char c : component) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("<>\"|?*").find(c) != std::string_view::npos) return false;
  }
  return !IsDeviceName(component);
}

}  // namespace

std::optional<std::filesystem::path> ContainedPath(std::string_view text) {
  if (text.empty() || IsSeparator(text.front())) return std::nullopt;
  if (text.find(':') != std::string_view::npos) return std::nullopt;
  std::filesystem::path result;
  size_t start = 0;
  // A trailing separator yields one last empty component: "a/" cuts into "a" and "", and the
  // second is skipped.
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view component = text.substr(start, end - start);
    if (!component.empty() && component != ".") {
      if (!IsAcceptable(component)) return std::nullopt;
      result /= Utf8ToPath(component);
    }
    start = end + 1;
  }
  // Texts such as "./." pass every test yet leave no component.
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace ombrel
