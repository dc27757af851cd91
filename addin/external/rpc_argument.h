#pragma once
// The value text of one argument of an external call request (the reading
// half is ReadTypePrefixedValue):
//   "n:" nothing (null, missing, empty cell)   "b:true" / "b:false"
//   "i:" a whole number in the signed 32-bit range, "-0" as "0"
//   "d:" any other number, in the shortest form that reads back the same
//   "s:" text as UTF-8                        "e:" an Excel error literal
//   "m:R,C" and one cell text per line, row by row (cells are never arrays)
#include <optional>
#include <string>

#include "addin/shell/excel_api.h"

namespace ombrel {

// Nothing when the value cannot be carried: an array holding a text with a
// line feed, which would read back as one more cell.
std::optional<std::string> EncodeRpcArgument(const XLOPER12* value);

}  // namespace ombrel
