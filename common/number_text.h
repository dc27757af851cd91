#pragma once
// Numbers as the value texts between processes write them: the fewest digits
// that read back to the same double, laid out in fixed notation unless
// scientific notation ("1e-07", "1.5e+20") is shorter; ties go to fixed
// notation. (Plain std::to_chars writes a large whole number's every digit,
// "1234567890123456768", where these digits stop at "12345678901234568".)
#include <string>

namespace ombrel {

// The shortest round-trip text of a finite number ("0.1234567", "1e-07",
// "2147483648"); "-" in front of negatives.
std::string ShortestNumberText(double value);

}  // namespace ombrel
