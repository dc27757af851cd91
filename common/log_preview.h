#pragma once
// What a log line shows of a value that may be megabytes long: its first
// bytes, so that a message is cheap to format even when its sink drops it.
#include <cstddef>
#include <string_view>

namespace ombrel {

inline constexpr size_t kLogPreviewBytes = 100;

inline std::string_view LogPreview(std::string_view text) { return text.substr(0, kLogPreviewBytes); }

}  // namespace ombrel
