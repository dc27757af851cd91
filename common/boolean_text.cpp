#include "common/boolean_text.h"

namespace ombrel {
namespace {

// Whether `text` is `lower` with any of its letters in upper case (ASCII).
bool EqualsInAnyCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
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
