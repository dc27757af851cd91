/*
 * Turns a path argument into a Windows path: Unix-style ones go through Wine's converter where
 * kernel32 exports it, others through GetFullPathNameW.
 */
#include "test_support/excel_host/host_paths.h"

#include <windows.h>

#include "common/text_conversion.h"

namespace ombrel::host {

std::filesystem::path CommandLinePath(const std::wstring& argument) {
  if (argument.empty()) return {};
  if (argument[0] != L'/') {
    // Relative paths (also with '/') become absolute, with Windows separators.
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetFullPathNameW(argument.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    // Zero means failure, and a count of at least the buffer size means the path did not fit; the
    // argument is then used as given.
    if (n == 0 || n >= buffer.size()) return std::filesystem::path(argument);
    buffer.resize(n);
    return std::filesystem::path(buffer);
  }
  // Wine's own conversion knows the drive mappings of the prefix.
  using ToDos = WCHAR*(CDECL*)(const char*);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto toDos = kernel ? reinterpret_cast<ToDos>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name"))) : nullptr;
  if (toDos != nullptr) {
    const std::string unix = WideToUtf8(argument);
    if (WCHAR* dos = toDos(unix.c_str())) {
      std::filesystem::path path(dos);
      HeapFree(GetProcessHeap(), 0, dos);
      return path;
    }
  }
  // Also reached when the converter returns null: "/work/x.xll" becomes "Z:\work\x.xll".
  std::wstring windows = L"Z:" + argument;
  for (auto& c : windows)
    if (c == L'/') c = L'\\';
  return std::filesystem::path(windows);
}

}  // namespace ombrel::host
