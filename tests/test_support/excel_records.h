#pragma once
// Bare Excel records for tests.
#include <cstdint>

#include "addin/shell/excel_api.h"

namespace ombrel::testing {

// A record of `type` with an empty value (a missing argument, a nil, or a
// type to probe).
inline XLOPER12 OfType(std::uint32_t type) {
  XLOPER12 x{};
  x.xltype = type;
  return x;
}

}  // namespace ombrel::testing
