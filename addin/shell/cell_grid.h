#pragma once
// The plain form of array contents shared by the Luau conversion, asynchronous
// results, the RTD cache and XLValue.
#include <variant>
#include <vector>

#include "common/wide_text.h"

namespace ombrel {

// Index 0 a number, 1 a boolean, 2 UTF-16 text (which may spell an Excel error).
using CellValue = std::variant<double, bool, WString>;
// Rows from the top, each row's cells from left to right.
using CellGrid = std::vector<std::vector<CellValue>>;

}  // namespace ombrel
