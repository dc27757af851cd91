#pragma once
// Reads a type-prefixed value text (as the RTD server broadcasts it) into a
// cached value. Never fails: what cannot be read becomes the text "#VALUE!"
// (an unreadable boolean, integer, number or matrix) or is kept as text.
// Contents are taken whole: no blank is skipped anywhere.
//
//   "i:" 32-bit integer, the whole part of a decimal number
//   "d:" finite decimal number
//   "b:" boolean: "true" or "false" in any case, "1" or "0"
//   "s:" / "e:" text      "n:" empty text
//   "m:R,C" (digits alone) then exactly R*C cell texts, one a line, row by
//   row, with at most one line feed after the last; a cell is itself one of
//   the above but "m", and an unreadable cell is "#VALUE!" alone
#include <cstdint>
#include <string_view>

#include "addin/rtd/cached_value.h"

namespace ombrel {

// Excel's grid.
inline constexpr std::int64_t kExcelMaxRows = 1048576;
inline constexpr std::int64_t kExcelMaxColumns = 16384;

CachedValue ReadTypePrefixedValue(std::string_view text);

}  // namespace ombrel
