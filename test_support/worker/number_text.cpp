/*
 * Decides which texts and doubles count as numbers for the worker. Both parsers check the
 * characters themselves before calling from_chars, then require that it consumed the whole text,
 * so neither spaces nor a leading "+" get through. Failure is an empty optional, not an exception.
 */
#include "test_support/worker/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace ombrel::worker {

// NaN and the infinities fail the first test. Both limits are exact as doubles, so 2147483647
// passes and 2147483648 does not.
bool IsInt32(double value) {
  return std::isfinite(value) && std::floor(value) == value && value >= -2147483648.0 && value <= 2147483647.0;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The grammar of ParseNumberText; from_chars alone also takes "inf" and "nan".
bool IsDecimalNumber(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < t.size() && IsDigit(t[i])) ++i, ++intDigits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++fracDigits;
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." and "-" do not.
  if (intDigits + fracDigits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && IsDigit(t[i])) ++i, ++expDigits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (expDigits == 0) return false;
  }
  return i == t.size();
}

}  // namespace

std::optional<double> ParseNumberText(std::string_view text) {
  if (!IsDecimalNumber(text)) return std::nullopt;
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;  // overflow and underflow come back as out of range
  }
  return value;
}

std::optional<int32_t> ParseInt32Text(std::string_view text) {
  const size_t start = !text.empty() && text.front() == '-' ? 1 : 0;
  // Refuses the empty text and a lone "-".
  if (text.size() == start) return std::nullopt;
  for (char c : text.substr(start)) {
    if (!IsDigit(c)) return std::nullopt;
  }
  // Parsed in 64 bits, so "2147483648" is read correctly and then fails the range check; text too
  // long even for that fails in from_chars.
  int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace ombrel::worker
