#include "common/platform_tree.h"

namespace ombrel::platform {

// The standard library's removal takes links as themselves here.
TreeRemoval RemoveTree(const std::filesystem::path& path) {
  TreeRemoval result;
  std::filesystem::remove_all(path, result.error);
  if (result.error) {
    result.removed = false;
    result.at = path;
  }
  return result;
}

}  // namespace ombrel::platform
