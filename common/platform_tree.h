#pragma once
// Removal of a folder tree that never follows links.
#include <filesystem>
#include <system_error>

namespace ombrel::platform {

struct TreeRemoval {
  bool removed = true;
  std::error_code error;      // why it stopped, when not removed
  std::filesystem::path at;   // the entry that could not be removed
};

// Removes `path` with everything below it. A symbolic link, junction or other
// reparse point is removed as itself and never entered, so what it points to
// stays untouched; where the system cannot open a link without following it,
// the removal stops there with an error instead. A missing `path` is removed.
TreeRemoval RemoveTree(const std::filesystem::path& path);

}  // namespace ombrel::platform
