#pragma once
// Numbers as the value texts between processes write them: the fewest digits
// that read back to the same double, laid out in fixed notation unless
// scientific notation ("1e-07", "1.5e+20") is shorter; ties go to fixed
// notation. (Plain std::to_chars writes a large whole number's every digit,
// "1234567890123456768", where these digits stop at "12345678901234568".)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

// The shortest round-trip text of a finite number ("0.1234567", "1e-07",
// "2147483648"); "-" in front of negatives.
std::string ShortestNumberText(double value);

// The number of a whole decimal text: one optional sign, digits with an
// optional point (at least one digit), an optional exponent, and nothing
// else, blanks included; finite and within a double's range. Nothing for
// anything else ("0x10", "inf", "nan", "1e400", "1e-400", "2.5x", " 2.5",
// "2.5 ", "").
std::optional<double> ReadNumberText(std::string_view text);

// The whole part, toward zero, of a decimal text of the same form, taken
// from its digits themselves ("4.99999999999999999" is 4, "-0.9" and
// "1e-400" are 0, "1.5e1" is 15); nothing for any other text or a whole
// part outside the signed 32-bit range.
std::optional<std::int32_t> ReadWholePartText(std::string_view text);

}  // namespace ombrel
