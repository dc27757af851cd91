#pragma once
// Reads registry keys back and clears them for the registration tests.
#include <windows.h>

#include <optional>
#include <string>

namespace ombrel::rtd::testing {

bool KeyExists(HKEY root, const std::wstring& path);
// A REG_SZ value (nullptr name: the default value).
std::optional<std::wstring> StringValue(HKEY root, const std::wstring& path, const wchar_t* name = nullptr);
void CreateKey(HKEY root, const std::wstring& path);
void DeleteTree(HKEY root, const std::wstring& path);

}  // namespace ombrel::rtd::testing
