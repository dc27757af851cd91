/*
 * Reads integers with one shared digit scanner and leaves its two callers to differ on what
 * follows the digits and on large magnitudes: a topic id must end there and clamps, a count
 * ignores the rest and fails. Text for a floating-point number goes to ReadNumberText once its
 * leading white space is gone.
 */
#include "rtd_server/core/frame_parsing.h"

#include <limits>

#include "common/number_text.h"

namespace ombrel::rtd {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

// Sign and digits; `rest` receives what follows the digits.
struct Digits {
  bool negative = false;
  uint64_t magnitude = 0;
  bool overflow = false;  // magnitude above 2^32 - 1
  std::string_view rest;
};

std::optional<Digits> ReadDigits(std::string_view s) {
  Digits d;
  s = SkipSpace(s);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    d.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Testing after each digit keeps the 64-bit product from wrapping. Digits past the overflow
    // are still consumed, so rest begins after the last one.
    if (!d.overflow) {
      d.magnitude = d.magnitude * 10 + static_cast<uint64_t>(s[i] - '0');
      if (d.magnitude > std::numeric_limits<uint32_t>::max()) d.overflow = true;
    }
  }
  if (i == 0) return std::nullopt;
  d.rest = s.substr(i);
  return d;
}

}  // namespace

std::optional<int32_t> ParseTopicId(std::string_view frame) {
  auto d = ReadDigits(frame);
  if (!d || !d->rest.empty()) return std::nullopt;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (d->overflow) return static_cast<int32_t>(d->negative ? kMin : kMax);
  const int64_t value = d->negative ? -static_cast<int64_t>(d->magnitude) : static_cast<int64_t>(d->magnitude);
  // Magnitudes from 2^31 to 2^32 - 1 do not set overflow and are clamped here: "3000000000" gives
  // 2147483647.
  if (value < kMin) return static_cast<int32_t>(kMin);
  if (value > kMax) return static_cast<int32_t>(kMax);
  return static_cast<int32_t>(value);
}

std::optional<double> ParseNumber(std::string_view frame) { return ReadNumberText(SkipSpace(frame)); }

std::optional<uint32_t> ParseCount(std::string_view frame) {
  auto d = ReadDigits(frame);
  if (!d || d->overflow) return std::nullopt;
  const auto magnitude = static_cast<uint32_t>(d->magnitude);
  // "-1" becomes 4294967295, which the caller's frame count check then rejects.
  return d->negative ? static_cast<uint32_t>(0u - magnitude) : magnitude;
}

}  // namespace ombrel::rtd
