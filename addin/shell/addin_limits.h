#pragma once
// The add-in's fixed limits, in one place.
#include <chrono>
#include <cstddef>

#include "addin/shell/stub_numbers.h"

namespace ombrel {

// Worksheet stubs each family exports (STUB_LUAU_, STUB_LUAUX_, STUB_EXT_).
inline constexpr int kStubsPerFamily = OMBREL_STUBS_PER_FAMILY;
// Arguments every stub takes, and so the argument names registered per function.
inline constexpr int kStubArguments = 8;
// Longest wait of a call for a free Luau state.
inline constexpr std::chrono::milliseconds kFreeStateWait{5000};
// Longest text an XLOPER12 holds, in UTF-16 units.
inline constexpr size_t kMaxExcelText = 32767;
// Longest text of one xlfRegister argument, in UTF-16 units.
inline constexpr size_t kMaxRegistrationText = 255;

}  // namespace ombrel
