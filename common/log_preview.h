#pragma once
// What a log line shows of a value or a frame, which may be megabytes long
// and hold any bytes: its first bytes, with control characters written as
// escapes so that one message stays one line. The escaping runs only when a
// sink writes the message, so a line that is dropped costs nothing.
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "spdlog/fmt/fmt.h"

namespace ombrel {

inline constexpr size_t kLogPreviewBytes = 100;

// A log argument: the text it shows, already cut to the preview.
struct LogPreviewText {
  std::string_view text;
};

// The first kLogPreviewBytes bytes of `text`; a UTF-8 character that the cut
// would split is left out whole.
inline LogPreviewText LogPreview(std::string_view text) {
  if (text.size() <= kLogPreviewBytes) return {text};
  const auto continues = [text](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  size_t n = kLogPreviewBytes;
  if (continues(n)) {
    size_t lead = n - 1;
    while (lead > 0 && n - lead < 4 && continues(lead)) --lead;
    if (!continues(lead)) n = lead;
  }
  return {text.substr(0, n)};
}

// Appends `text` with a backslash as "\\", line feed, carriage return and tab
// as "\n", "\r" and "\t", and every other byte below 0x20 and 0x7F as "\xNN".
template <typename Out>
Out AppendLogEscaped(Out out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t plain = 0;  // start of the run of bytes written as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F && c != '\\') continue;
    out = std::copy(text.data() + plain, text.data() + i, out);
    plain = i + 1;
    *out++ = '\\';
    switch (c) {
      case '\\': *out++ = '\\'; break;
      case '\n': *out++ = 'n'; break;
      case '\r': *out++ = 'r'; break;
      case '\t': *out++ = 't'; break;
      default:
        *out++ = 'x';
        *out++ = kHex[c >> 4];
        *out++ = kHex[c & 0x0F];
        break;
    }
  }
  return std::copy(text.data() + plain, text.data() + text.size(), out);
}

}  // namespace ombrel

template <>
struct fmt::formatter<ombrel::LogPreviewText> {
  constexpr auto parse(fmt::format_parse_context& context) -> decltype(context.begin()) { return context.begin(); }
  template <typename Context>
  auto format(const ombrel::LogPreviewText& preview, Context& context) const -> decltype(context.out()) {
    return ombrel::AppendLogEscaped(context.out(), preview.text);
  }
};
