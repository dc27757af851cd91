/*
 * Splits a registration's type text into codes and flags, and compares names without regard to
 * ASCII case. Codes must all come before the flags, so "Q$Q" is rejected at its second Q.
 */
#include "test_support/excel_host/registration.h"

namespace ombrel::host {

namespace {
bool IsTypeLetter(WChar c) { return (c >= 'A' && c <= 'R') || c == 'U' || c == 'X'; }

WChar Lower(WChar c) { return (c >= 'A' && c <= 'Z') ? static_cast<WChar>(c - 'A' + 'a') : c; }
}  // namespace

std::optional<TypeText> ParseTypeText(WStringView text) {
  TypeText type;
  std::vector<std::string> codes;
  size_t i = 0;
  while (i < text.size() && IsTypeLetter(text[i])) {
    std::string code(1, static_cast<char>(text[i]));
    ++i;
    // The '%' belongs to the letter before it: "QK%Q$" gives result "Q", params {"K%", "Q"} and
    // threadSafe.
    if (i < text.size() && text[i] == '%') {
      code += '%';
      ++i;
    }
    codes.push_back(code);
  }
  for (; i < text.size(); ++i) {
    switch (text[i]) {
      case '$':
        type.threadSafe = true;
        break;
      case '!':
        type.volatileFn = true;
        break;
      case '#':
        type.macroSheetEquivalent = true;
        break;
      case '&':
        type.clusterSafe = true;
        break;
      default:
        return std::nullopt;
    }
  }
  // Empty text or flags alone have no result code, and front() below needs one.
  if (codes.empty()) return std::nullopt;
  type.result = codes.front();
  type.params.assign(codes.begin() + 1, codes.end());
  return type;
}

bool SameName(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace ombrel::host
