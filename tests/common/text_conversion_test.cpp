/*
 * Checks Utf8ToWide and WideToUtf8 against tables of byte strings and the wide strings they must
 * match. Well-formed rows are checked in both directions; ill-formed UTF-8 and unpaired surrogates
 * are checked one way, because the replacement character does not keep what it replaced.
 */
#include "common/text_conversion.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrel {
namespace {

struct Utf8Case {
  const char* name;
  std::string utf8;
  WString wide;
};

// Well-formed text converts both ways without loss.
TEST(TextConversion, RoundTripsWellFormedText) {
  // Wide strings hold UTF-16 code units: F0 9F 98 80 is U+1F600, and 0x1F600 - 0x10000 = 0xF600
  // splits into 0x3D and 0x200, giving D83D DE00.
  const Utf8Case cases[] = {
      {"empty", "", WString()},
      {"ascii", "abc", OMBREL_W("abc")},
      {"two-byte", "\xC3\xA9", WString(1, WChar(0xE9))},
      {"three-byte", "\xE2\x82\xAC", WString(1, WChar(0x20AC))},
      {"four-byte gives a surrogate pair", "\xF0\x9F\x98\x80", WString{WChar(0xD83D), WChar(0xDE00)}},
      {"embedded NUL keeps what follows", std::string("a\0b", 3), WString{WChar('a'), WChar(0), WChar('b')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
  }
}

// Each maximal ill-formed subpart becomes one U+FFFD.
TEST(TextConversion, IllFormedUtf8BecomesReplacement) {
  const WChar R = 0xFFFD;
  // E2 82 starts a valid sequence, so the pair gives one replacement. A0 cannot follow ED, so ED
  // A0 80 gives one for each byte.
  const Utf8Case cases[] = {
      {"bad continuation", "\xC3\x28", WString{R, WChar('(')}},
      {"lone continuation", "\x80", WString{R}},
      {"overlong", "\xC0\xAF", WString{R, R}},
      {"truncated three-byte", "\xE2\x82", WString{R}},
      {"truncated then ascii", "\xE2\x82x", WString{R, WChar('x')}},
      {"encoded surrogate", "\xED\xA0\x80", WString{R, R, R}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", WString{R, R, R, R}},
      {"invalid lead", "\xFF", WString{R}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
  }
}

TEST(TextConversion, UnpairedSurrogatesBecomeReplacement) {
  EXPECT_EQ(WideToUtf8(WString{WChar(0xD800)}), "\xEF\xBF\xBD");
  // The literal is split because a hex escape would otherwise take the "a" as another digit.
  EXPECT_EQ(WideToUtf8(WString{WChar(0xDC00), WChar('a')}), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(WideToUtf8(WString{WChar(0xD800), WChar('a')}), "\xEF\xBF\xBD" "a");
}

}  // namespace
}  // namespace ombrel
