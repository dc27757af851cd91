#pragma once
// 16-bit text on every platform: wchar_t on Windows, char16_t elsewhere.
#include <string>
#include <string_view>

namespace ombrel {

#ifdef _WIN32
using WChar = wchar_t;
#define OMBREL_W(s) L##s
#else
using WChar = char16_t;
#define OMBREL_W(s) u##s
#endif

static_assert(sizeof(WChar) == 2, "text is UTF-16");

using WString = std::basic_string<WChar>;
using WStringView = std::basic_string_view<WChar>;

}  // namespace ombrel
