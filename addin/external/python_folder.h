#pragma once
// Housekeeping of the python folder: the lock that one set-up at a time holds
// across extraction, environment creation and installation, and the removal
// of folders in it, which never follows links.
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/platform_file_lock.h"
#include "spdlog/logger.h"

namespace ombrel {

// The longest wait for another instance's set-up: environment creation with
// its retry and the installation, with room to spare.
inline constexpr std::chrono::minutes kPythonFolderLockWait{8};

// The lock file beside `pythonDirectory` ("python.lock").
std::filesystem::path PythonFolderLockFile(const std::filesystem::path& pythonDirectory);

// Takes the python folder's lock, waiting up to `wait` for another instance
// that holds it; nothing (logged) when the wait runs out or the lock cannot be had.
std::optional<platform::FileLock> LockPythonFolder(spdlog::logger& log, const std::filesystem::path& pythonDirectory,
                                                   std::chrono::milliseconds wait = kPythonFolderLockWait);

// Removes `folder` with platform::RemoveTree; false (logged) when something stayed.
bool RemoveFolder(spdlog::logger& log, const std::filesystem::path& folder);

}  // namespace ombrel
