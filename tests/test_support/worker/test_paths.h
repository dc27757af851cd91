#pragma once
// Paths of the source and build trees as the tests were compiled with them:
// under Wine a Unix path becomes the Windows path of the same file.
#include <filesystem>

#ifdef _WIN32
#include "common/text_conversion.h"
#include "test_support/excel_host/host_paths.h"
#endif

namespace ombrel::testing {

inline std::filesystem::path BuildTreePath(const char* path) {
#ifdef _WIN32
  return host::CommandLinePath(Utf8ToWide(path));
#else
  return path;
#endif
}

}  // namespace ombrel::testing
