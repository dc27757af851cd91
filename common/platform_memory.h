#pragma once
// The process's memory as the operating system counts it.
#include <cstddef>

namespace ombrel::platform {

// Bytes of the process resident in memory now (the working set on Windows);
// 0 when it cannot be read.
std::size_t ResidentBytes();

}  // namespace ombrel::platform
