#include "common/text_conversion.h"

#include <cstdint>

namespace ombrel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence starting at s[i] (1..4), or the length of
// its maximal ill-formed subpart as a negative number.
int DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int need;
  char32_t value;
  // The narrowed bounds reject overlong forms (E0, F0), surrogates (ED) and values above 0x10FFFF
  // (F4).
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t min = (k == 1) ? lo : 0x80;
    const uint8_t max = (k == 1) ? hi : 0xBF;
    // The offending byte is not consumed: E2 82 41 returns -2, so E2 82 becomes one U+FFFD and 41
    // is decoded next.
    if (b < min || b > max) return -k;
    // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return need + 1;
}

// Callers pass no surrogates, which would otherwise be encoded as ill-formed three-byte sequences.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

WString Utf8ToWide(std::string_view utf8) {
  WString out;
  // Enough for the whole result, as no input byte produces more than one unit.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = 0;
    const int n = DecodeUtf8(utf8, i, cp);
    if (n < 0) {
      out += static_cast<WChar>(kReplacement);
      i += static_cast<size_t>(-n);
      continue;
    }
    i += static_cast<size_t>(n);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, giving the pair D83D DE00.
      cp -= 0x10000;
      out += static_cast<WChar>(0xD800 + (cp >> 10));
      out += static_cast<WChar>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<WChar>(cp);
    }
  }
  return out;
}

std::string WideToUtf8(WStringView wide) {
  std::string out;
  AppendWideAsUtf8(out, wide);
  return out;
}

void AppendWideAsUtf8(std::string& out, WStringView wide) {
  out.reserve(out.size() + wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t u = static_cast<uint16_t>(wide[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size()) {
      const char32_t low = static_cast<uint16_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = kReplacement;
    AppendUtf8(out, u);
  }
}

WString PathToWide(const std::filesystem::path& path) {
#ifdef _WIN32
  return path.wstring();
#else
  return path.u16string();
#endif
}

std::filesystem::path WideToPath(WStringView wide) { return std::filesystem::path(wide.begin(), wide.end()); }

}  // namespace ombrel
