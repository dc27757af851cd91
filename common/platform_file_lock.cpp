#include "common/platform_file_lock.h"

#include <thread>
#include <utility>

namespace ombrel::platform {
namespace {

constexpr std::intptr_t kNone = -1;
constexpr std::chrono::milliseconds kRetry{50};

// The platform's part: the lock's handle, `kNone` while another owner holds it
// (`busy`), or on failure.
std::intptr_t TryLock(const std::filesystem::path& file, bool& busy, unsigned long& error);
void Unlock(std::intptr_t handle);

}  // namespace
}  // namespace ombrel::platform

#ifdef _WIN32
#include <windows.h>

namespace ombrel::platform {
namespace {

std::intptr_t TryLock(const std::filesystem::path& file, bool& busy, unsigned long& error) {
  // Opened without sharing: a second open fails until the first handle closes.
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) return reinterpret_cast<std::intptr_t>(handle);
  error = GetLastError();
  // Only another open of the file means another owner; access denied (a
  // read-only file, a folder of that name) does not go away by waiting.
  busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
  return kNone;
}

void Unlock(std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace
}  // namespace ombrel::platform
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ombrel::platform {
namespace {

std::intptr_t TryLock(const std::filesystem::path& file, bool& busy, unsigned long& error) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = static_cast<unsigned long>(errno);
    return kNone;
  }
  // flock belongs to this open file: a second open, in this process too, waits.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  error = static_cast<unsigned long>(errno);
  busy = errno == EWOULDBLOCK;
  ::close(fd);
  return kNone;
}

void Unlock(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace
}  // namespace ombrel::platform
#endif

namespace ombrel::platform {

std::optional<FileLock> FileLock::Acquire(const std::filesystem::path& file, std::chrono::milliseconds timeout,
                                          unsigned long& error) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool busy = false;
    error = 0;
    const std::intptr_t handle = TryLock(file, busy, error);
    if (handle != kNone) return FileLock(handle);
    if (!busy) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      error = 0;
      return std::nullopt;
    }
    std::this_thread::sleep_for(kRetry);
  }
}

FileLock::FileLock(FileLock&& other) noexcept : m_handle(std::exchange(other.m_handle, kNone)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    m_handle = std::exchange(other.m_handle, kNone);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (m_handle != kNone) Unlock(std::exchange(m_handle, kNone));
}

}  // namespace ombrel::platform
