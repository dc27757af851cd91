#pragma once
// Numbers as value text. A number is written with the fewest digits that read
// back to the same double, laid out in fixed notation unless scientific
// notation ("1e-07", "1.5e+20") is shorter; ties go to fixed notation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::worker {

// The shortest round-trip text of a finite number ("0.1234567", "1e-07",
// "2147483648"); "-" in front of negatives.
std::string ShortestNumberText(double value);

// Whether the number is whole and inside the signed 32-bit range (-0.0 is 0).
bool IsInt32(double value);

// A decimal number as "d:" carries it: an optional "-", digits with an
// optional point, an optional exponent, nothing else; finite, and not a
// non-zero text that underflows to zero.
std::optional<double> ParseNumberText(std::string_view text);

// A decimal integer as "i:" carries it: an optional "-" and digits, within
// the signed 32-bit range.
std::optional<int32_t> ParseInt32Text(std::string_view text);

}  // namespace ombrel::worker
