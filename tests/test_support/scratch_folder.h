#pragma once
// A new, empty folder under the temporary folder, named for this process so
// that test runs side by side never share one.
#include <atomic>
#include <filesystem>
#include <string>

#include "common/platform_process.h"

namespace ombrel::test {

inline std::filesystem::path ScratchFolder(const std::string& name) {
  static std::atomic<unsigned> count{0};
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      (name + "-" + std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(++count));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace ombrel::test
