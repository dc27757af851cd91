#pragma once
// Numbers as value text; they are written with ShortestNumberText.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/number_text.h"

namespace ombrel::worker {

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
