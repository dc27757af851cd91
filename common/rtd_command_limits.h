#pragma once
// What one command to the RTD server may carry, counted as its sender sends
// it (the routing identity the server's socket puts in front not included).
// The server enforces these; workers keep their commands within them.
#include <cstddef>
#include <cstdint>

namespace ombrel {

// All frames of one command together.
inline constexpr size_t kRtdMaxCommandBytes = 64u * 1024u * 1024u;
// One frame: as much as a whole command, so that a command within its cap
// never has a frame the server's socket refuses.
inline constexpr int64_t kRtdMaxFrameBytes = static_cast<int64_t>(kRtdMaxCommandBytes);
// The frames of "BC" with the most pairs it takes: the command, the count and
// 100,000 pairs.
inline constexpr size_t kRtdMaxBulkPairs = 100000;
inline constexpr size_t kRtdMaxCommandFrames = 2 + 2 * kRtdMaxBulkPairs;

}  // namespace ombrel
