/*
 * Turns a cached value into log text by its variant index, so the cases must follow the order of
 * CachedValue's alternatives; 2.5 gives "2.500000".
 */
#include "addin/rtd/cached_value.h"

#include "common/text_conversion.h"
#include "fmt/format.h"

namespace ombrel {

std::string DescribeCachedValue(const CachedValue& value) {
  switch (value.index()) {
    case 0: return fmt::format("{:f}", std::get<double>(value));
    case 1: return std::get<bool>(value) ? "true" : "false";
    case 2: return WideToUtf8(std::get<WString>(value));
    case 3: return "[matrix]";
    default: return "[unknown]";
  }
}

}  // namespace ombrel
