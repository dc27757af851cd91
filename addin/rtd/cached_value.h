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
  // The key text of the call the topic stands for (topic_key.h); empty when
  // the writer does not know it (a failure stored by its topic alone).
  WString key;

  // Whether the entry may answer the call of key text `callKey`: topics are
  // hashes, and two calls' keys can share one.
  bool BelongsTo(const WString& callKey) const { return key.empty() || key == callKey; }
};

// The value as messages show it: text, a number in "%f" form, "true"/"false", "[matrix]".
std::string DescribeCachedValue(const CachedValue& value);

}  // namespace ombrel
