#pragma once
// Readings of command frames: TopicIDs, numbers and bulk counts.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel::rtd {

// A frame that is wholly a base-10 integer (leading white space and a sign
// allowed, at least one digit, nothing after the digits), clamped to 32 bits.
std::optional<int32_t> ParseTopicId(std::string_view frame);

// A frame that is wholly a finite floating-point number (leading white space
// and a sign allowed). Overflow, NaN and infinity give nothing.
std::optional<double> ParseNumber(std::string_view frame);

// The bulk count: base 10 after optional white space and sign, characters
// after the digits ignored, a minus sign wrapping modulo 2^32. Nothing when
// there are no digits or the magnitude exceeds 32 bits.
std::optional<uint32_t> ParseCount(std::string_view frame);

}  // namespace ombrel::rtd
