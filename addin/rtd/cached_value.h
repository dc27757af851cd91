#pragma once
// A cached topic result and its entry in the RTD cache.
#include <variant>

#include "addin/shell/cell_grid.h"
#include "common/wide_text.h"

namespace ombrel {

// Index 0 a number, 1 a boolean, 2 UTF-16 text (errors as their Excel
// literals, "no value" as empty text), 3 a grid. Readers switch on the index.
using CachedValue = std::variant<double, bool, WString, CellGrid>;

struct CacheEntry {
  CachedValue value;
  bool complete = false;  // the call's final value; else a placeholder
};

// The value as messages show it: text, a number in "%f" form, "true"/"false", "[matrix]".
std::string DescribeCachedValue(const CachedValue& value);

}  // namespace ombrel
