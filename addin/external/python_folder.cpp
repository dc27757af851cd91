#include "addin/external/python_folder.h"

#include "addin/external/utf8_path.h"
#include "common/platform_tree.h"

namespace ombrel {

namespace fs = std::filesystem;

fs::path PythonFolderLockFile(const fs::path& pythonDirectory) {
  fs::path file = pythonDirectory;
  file += ".lock";
  return file;
}

std::optional<platform::FileLock> LockPythonFolder(spdlog::logger& log, const fs::path& pythonDirectory,
                                                   std::chrono::milliseconds wait) {
  const fs::path file = PythonFolderLockFile(pythonDirectory);
  unsigned long error = 0;
  auto lock = platform::FileLock::Acquire(file, std::chrono::milliseconds(0), error);
  if (!lock && error == 0) {
    log.info("Another instance is setting up {}; waiting for it", PathToUtf8(pythonDirectory));
    lock = platform::FileLock::Acquire(file, wait, error);
  }
  if (!lock) {
    if (error == 0) {
      log.error("Another instance still holds {} after {} s; Python is not set up", PathToUtf8(file),
                std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    } else {
      log.error("Failed to open the lock file {}: error {}", PathToUtf8(file), error);
    }
  }
  return lock;
}

bool RemoveFolder(spdlog::logger& log, const fs::path& folder) {
  const platform::TreeRemoval removal = platform::RemoveTree(folder);
  if (!removal.removed) {
    log.warn("Failed to remove {}: {} stayed ({})", PathToUtf8(folder), PathToUtf8(removal.at),
             removal.error.message());
  }
  return removal.removed;
}

}  // namespace ombrel
