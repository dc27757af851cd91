#include "addin/external/contained_path.h"

#include <array>
#include <cctype>
#include <string>

#include "addin/external/utf8_path.h"

namespace ombrel {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDeviceName(std::string_view component) {
  std::string base(component.substr(0, component.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto name : kFixed) {
    if (base == name) return true;
  }
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(base).substr(3);
  // A digit, or a superscript one, two or three (two bytes each in UTF-8).
  if (number.size() == 1) return std::isdigit(static_cast<unsigned char>(number[0])) != 0;
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Whether `text` is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

bool IsAcceptable(std::string_view component) {
  if (component == ".." || !IsUtf8(component)) return false;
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
