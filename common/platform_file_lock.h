#pragma once
// An exclusive lock between processes: a lock file held open by one owner at
// a time. The system releases it when its owner ends, however it ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace ombrel::platform {

class FileLock {
 public:
  // Takes the lock of `file` (created when missing), waiting for another
  // owner up to `timeout`. Nothing when the wait ran out or the file cannot
  // be opened for any other reason than another owner, which is not waited
  // for; `error` then holds the system's error code (0: timed out).
  static std::optional<FileLock> Acquire(const std::filesystem::path& file, std::chrono::milliseconds timeout,
                                         unsigned long& error);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : m_handle(handle) {}
  void Release();
  std::intptr_t m_handle;  // a HANDLE on Windows, a file descriptor elsewhere
};

}  // namespace ombrel::platform
