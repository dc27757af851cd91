#pragma once
// The add-in's fixed limits, in one place.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "addin/shell/stub_numbers.h"

namespace ombrel {

// Worksheet stubs each family exports (STUB_LUAU_, STUB_LUAUX_, STUB_EXT_).
inline constexpr int kStubsPerFamily = OMBREL_STUBS_PER_FAMILY;
// Arguments every stub takes, and so the argument names registered per function.
inline constexpr int kStubArguments = 8;
// Longest wait of a synchronous call for a free Luau state.
inline constexpr std::chrono::milliseconds kFreeStateWait{5000};
// How long the asynchronous pool may give no state back before the calls
// waiting for one are answered #N/A (and so sent again): far longer than any
// sleep or HTTP request of a working script holds a state, so only a pool
// whose every state is stuck reaches it. While states come back, a waiting
// call keeps its place however long the queue.
inline constexpr std::chrono::milliseconds kAsyncPoolStallWait{300000};
// Longest text an XLOPER12 holds, in UTF-16 units.
inline constexpr size_t kMaxExcelText = 32767;
// Most cells of an array result, whoever computed it.
inline constexpr std::int64_t kMaxArrayCells = std::int64_t{1} << 22;
// Longest text of one xlfRegister argument, in UTF-16 units.
inline constexpr size_t kMaxRegistrationText = 255;

}  // namespace ombrel
