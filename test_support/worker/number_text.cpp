/*
 * Tests doubles for whole 32-bit values and reads decimal and integer texts, giving nullopt for a
 * text that does not qualify.
 */
#include "test_support/worker/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace ombrel::worker {

bool IsInt32(double value) {
  return std::isfinite(value) && std::floor(value) == value && value >= -2147483648.0 && value <= 2147483647.0;
}

std::optional<double> ParseNumberText(std::string_view text) {
  // A leading "+" is refused here; the remaining checks are ReadNumberText's.
  if (!text.empty() && text.front() == '+') return std::nullopt;
  return ReadNumberText(text);
}

std::optional<int32_t> ParseInt32Text(std::string_view text) {
  const size_t start = !text.empty() && text.front() == '-' ? 1 : 0;
  if (text.size() == start) return std::nullopt;
  for (char c : text.substr(start)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
  // Reading into 64 bits lets 2147483648 parse and then be refused here; a number beyond 64 bits
  // already fails in from_chars.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace ombrel::worker
