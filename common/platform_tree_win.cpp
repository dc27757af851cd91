#include "common/platform_tree.h"

#include <windows.h>

#include <string>

#include "common/handle_guard.h"

namespace ombrel::platform {
namespace {

void CloseFind(HANDLE find) {
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
}
using FindGuard = Guard<HANDLE, &CloseFind>;

TreeRemoval Failed(const std::wstring& at, DWORD code) {
  return {false, std::error_code(static_cast<int>(code), std::system_category()), std::filesystem::path(at)};
}

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Removes `path`, whose attributes as its folder lists them are `listed`. The
// entry is first opened as itself (a link as the link) to learn what it is.
TreeRemoval RemoveEntry(const std::wstring& path, DWORD listed) {
  HandleGuard entry(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (entry.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return Failed(path, error);
  }
  FILE_ATTRIBUTE_TAG_INFO opened{};
  if (!GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &opened, sizeof opened)) {
    return Failed(path, GetLastError());
  }
  // A link listed as one but opened as something else was followed: what the
  // handle holds is the link's target, which is never touched.
  if (IsLink(listed) && !IsLink(opened.FileAttributes)) return Failed(path, ERROR_NOT_SUPPORTED);
  if ((opened.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO basic{};
    const DWORD writable = opened.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    basic.FileAttributes = writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof basic);
  }
  const bool folder = (opened.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!folder || IsLink(opened.FileAttributes)) {
    // A file, or a link of either kind: deleted through this handle, so the link itself.
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
      return Failed(path, GetLastError());
    }
    return {};
  }
  // A real folder: its entries first, then the folder, now empty.
  entry.reset();
  WIN32_FIND_DATAW found;
  {
    FindGuard find(
        FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
    if (find.get() == INVALID_HANDLE_VALUE) return Failed(path, GetLastError());
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      TreeRemoval child = RemoveEntry(path + L"\\" + name, found.dwFileAttributes);
      if (!child.removed) return child;
    } while (FindNextFileW(find.get(), &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) return Failed(path, GetLastError());
  }
  if (!RemoveDirectoryW(path.c_str())) return Failed(path, GetLastError());
  return {};
}

}  // namespace

TreeRemoval RemoveTree(const std::filesystem::path& path) {
  const std::wstring text = path.wstring();
  const DWORD listed = GetFileAttributesW(text.c_str());
  if (listed == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return Failed(text, error);
  }
  return RemoveEntry(text, listed);
}

}  // namespace ombrel::platform
