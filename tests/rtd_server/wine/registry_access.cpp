/*
 * Thin wrappers over the Win32 registry calls, with which the tests look up, plant and remove
 * keys. Failures are not raised: a failed read comes back as false or as no value, and the writers
 * return nothing.
 */
#include "tests/rtd_server/wine/registry_access.h"

#include "common/handle_guard.h"

namespace ombrel::rtd::testing {

bool KeyExists(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  const LONG status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key);
  RegKeyGuard guard(key);
  return status == ERROR_SUCCESS;
}

std::optional<std::wstring> StringValue(HKEY root, const std::wstring& path, const wchar_t* name) {
  // A string that does not fit in 1024 characters, terminator included, gives no value, just as a
  // missing value or one of another type does.
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

void CreateKey(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  RegKeyGuard guard(key);
}

}  // namespace ombrel::rtd::testing

namespace ombrel::rtd::testing {

void DeleteTree(HKEY root, const std::wstring& path) { RegDeleteTreeW(root, path.c_str()); }

}  // namespace ombrel::rtd::testing
