/*
 * Writes a double as the shortest decimal text that reads back as the same value, and reads
 * decimal texts as a double or as a 32-bit whole number. Both readers go through ScanDecimalText
 * first, so they accept the same grammar: an optional sign, digits with an optional point, an
 * optional exponent, and nothing before or after. The current locale plays no part in the
 * conversions.
 */
#include "common/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ombrel {

// Takes the digits and the exponent from to_chars, builds the fixed and the scientific form from
// them and returns the shorter, the fixed one on a tie. 100000 becomes "1e+05" (5 characters
// against 6), 1234.5 stays "1234.5".
std::string ShortestNumberText(double value) {
  // Scientific form gives the shortest digits unambiguously: "-d.ddde-XX".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));
  const bool negative = !sci.empty() && sci.front() == '-';
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string scientific = digits.substr(0, 1);
  if (digits.size() > 1) scientific.append(".").append(digits, 1);
  const int magnitude = std::abs(exponent);
  scientific += exponent < 0 ? "e-" : "e+";
  if (magnitude < 10) scientific += '0';
  scientific += std::to_string(magnitude);

  const int n = static_cast<int>(digits.size());
  std::string fixed;
  // 1200 has the digits "12" and exponent 3, so 3 - 1 = 2 zeros follow.
  if (exponent >= n - 1) {
    fixed = digits + std::string(static_cast<size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    // 12.5 has the digits "125" and exponent 1: two digits stand before the point.
    fixed = digits.substr(0, static_cast<size_t>(exponent + 1)) + "." + digits.substr(static_cast<size_t>(exponent + 1));
  } else {
    // 0.0012 has the digits "12" and exponent -3: two zeros follow the point.
    fixed = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  return (negative ? "-" : "") + (fixed.size() <= scientific.size() ? fixed : scientific);
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal text cut into its parts.
struct DecimalText {
  bool negative = false;
  std::string_view magnitude;  // the text after the sign
  std::string_view integer;    // digits before the point
  std::string_view fraction;   // digits after it
  std::int64_t exponent = 0;   // saturated far beyond any text's length
};

// "5." and ".5" pass, "." and "1e" do not. The views in the result point into `text`, which must
// outlive them.
std::optional<DecimalText> ScanDecimalText(std::string_view text) {
  DecimalText d;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  d.magnitude = text.substr(i);
  const size_t integerStart = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  d.integer = text.substr(integerStart, i - integerStart);
  if (i < text.size() && text[i] == '.') {
    const size_t fractionStart = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    d.fraction = text.substr(fractionStart, i - fractionStart);
  }
  if (d.integer.empty() && d.fraction.empty()) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    const size_t exponentStart = i;
    constexpr std::int64_t kSaturated = std::int64_t(1) << 52;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Further digits are still consumed but no longer added, so the value stays below about
      // 4.6e16 and cannot overflow.
      if (d.exponent < kSaturated) d.exponent = d.exponent * 10 + (text[i] - '0');
    }
    if (i == exponentStart) return std::nullopt;
    if (negativeExponent) d.exponent = -d.exponent;
  }
  if (i != text.size()) return std::nullopt;
  return d;
}

}  // namespace

// from_chars refuses a leading '+', so it gets the text after the sign. It would take "inf" and
// "nan", which the scan has already turned away. "1e999" is out of range and gives nothing.
std::optional<double> ReadNumberText(std::string_view text) {
  const auto d = ScanDecimalText(text);
  if (!d) return std::nullopt;
  double value = 0;
  const char* end = d->magnitude.data() + d->magnitude.size();
  const auto result = std::from_chars(d->magnitude.data(), end, value, std::chars_format::general);
  if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) return std::nullopt;
  return d->negative ? -value : value;
}

// Cuts toward zero on the digits themselves, without a double between: "-12.9" gives -12. For
// "1.25e1" the point stands after 1 + 1 = 2 digits, which gives 12.
std::optional<std::int32_t> ReadWholePartText(std::string_view text) {
  const auto d = ScanDecimalText(text);
  if (!d) return std::nullopt;
  // The point stands after `point` digits of the integer and fraction read
  // as one run; past the run come zeros.
  const std::int64_t point = static_cast<std::int64_t>(d->integer.size()) + d->exponent;
  const auto taken = [point](std::string_view run, size_t before) {
    const std::int64_t wanted = point - static_cast<std::int64_t>(before);
    const auto size = static_cast<std::int64_t>(run.size());
    // The clamp covers a point outside the run: "12e-5" takes no digit and gives 0.
    return run.substr(0, static_cast<size_t>(std::clamp<std::int64_t>(wanted, 0, size)));
  };
  const std::string_view integer = taken(d->integer, 0);
  const std::string_view fraction = taken(d->fraction, d->integer.size());
  // The negative range reaches one further, so "-2147483648" is read and "2147483648" is not.
  const std::uint64_t limit = d->negative ? 2147483648u : 2147483647u;
  std::uint64_t magnitude = 0;
  for (const char c : integer) {
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > limit) return std::nullopt;
  }
  for (const char c : fraction) {
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > limit) return std::nullopt;
  }
  const auto digits = static_cast<std::int64_t>(d->integer.size() + d->fraction.size());
  // Adds the zeros past the written digits, three for "1e3". A zero magnitude stops at once, or
  // "0e999999999" would run through its exponent; any other passes the limit within ten steps.
  for (std::int64_t k = digits; magnitude != 0 && k < point; ++k) {
    magnitude *= 10;
    if (magnitude > limit) return std::nullopt;
  }
  // Negated in 64 bits, because 2147483648 does not fit an int32 before the sign is applied.
  return d->negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                     : static_cast<std::int32_t>(magnitude);
}

}  // namespace ombrel
