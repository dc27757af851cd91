#include "common/boolean_text.h"

#include "common/ascii_case.h"

namespace ombrel {
namespace {

// Whether `text` is `lower` with any of its letters in upper case (ASCII).
bool EqualsInAnyCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (AsciiLower(text[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<bool> ReadBooleanText(std::string_view text) {
  if (text == "1" || EqualsInAnyCase(text, "true")) return true;
  if (text == "0" || EqualsInAnyCase(text, "false")) return false;
  return std::nullopt;
}

}  // namespace ombrel
