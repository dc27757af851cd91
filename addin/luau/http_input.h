#pragma once
// Checks on the texts a script hands to the HTTP client.
#include <string_view>

namespace ombrel {

// A URL with a control character (CR, LF, NUL...) could alter the request line.
inline bool IsSafeUrl(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// A content type with CR or LF would add headers of the script's choosing; a NUL
// would cut it short.
inline bool IsSafeContentType(std::string_view contentType) {
  return contentType.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

inline constexpr const char* kErrorParseUrl = "Failed to parse URL";
inline constexpr const char* kErrorInitialize = "Failed to initialize WinHTTP";
inline constexpr const char* kErrorConnect = "Failed to connect";
inline constexpr const char* kErrorOpenRequest = "Failed to open request";
inline constexpr const char* kErrorRequestFailed = "HTTP request failed";
inline constexpr const char* kErrorReadResponse = "Failed to read response";
inline constexpr const char* kErrorContentType = "Invalid content type";

}  // namespace ombrel
