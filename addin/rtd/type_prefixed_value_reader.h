#pragma once
// Reads a type-prefixed value text (as the RTD server broadcasts it) into a
// cached value. Never fails: what cannot be read becomes the text "#VALUE!"
// (an unreadable integer, number or matrix) or is kept as text.
//
//   "i:" 32-bit integer, the whole part of a decimal number
//   "d:" finite decimal number, the whole content
//   "b:" boolean ("t..." or "1..." true)
//   "s:" / "e:" text      "n:" empty text
//   "m:R,C" then one cell text a line (row by row); a cell is itself one of
//   the above but "m"
#include <cstdint>
#include <string_view>

#include "addin/rtd/cached_value.h"

namespace ombrel {

// Excel's grid.
inline constexpr std::int64_t kExcelMaxRows = 1048576;
inline constexpr std::int64_t kExcelMaxColumns = 16384;

CachedValue ReadTypePrefixedValue(std::string_view text);

}  // namespace ombrel
