#pragma once
// UTF-8 <-> UTF-16 by length: embedded NULs are converted like any other unit,
// ill-formed input becomes U+FFFD. Never throws except std::bad_alloc.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/wide_text.h"

namespace ombrel {

WString Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(WStringView wide);
// WideToUtf8, appended to `out`.
void AppendWideAsUtf8(std::string& out, WStringView wide);

// A path as UTF-16 text and back.
WString PathToWide(const std::filesystem::path& path);
std::filesystem::path WideToPath(WStringView wide);

}  // namespace ombrel
