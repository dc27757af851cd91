#include "common/log_preview.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrel {
namespace {

std::string Shown(std::string_view text) { return fmt::format("{}", LogPreview(text)); }

// Whatever bytes a value holds, what the log shows of it is one line that
// tells those bytes apart.
TEST(LogPreview, ControlCharactersAreWrittenAsEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text as it is", "s:plain text", "s:plain text"},
      {"line feed", "m:2,1\ni:1\ni:2", "m:2,1\\ni:1\\ni:2"},
      {"carriage return and tab", "s:a\r\nb\tc", "s:a\\r\\nb\\tc"},
      {"other control bytes", std::string("s:\x01\x1B\x7F", 5), "s:\\x01\\x1B\\x7F"},
      {"NUL", std::string("s:a\0b", 5), "s:a\\x00b"},
      {"a backslash is doubled, so an escape is never ambiguous", "s:C:\\n", "s:C:\\\\n"},
      {"UTF-8 text as it is", "s:caf\xC3\xA9 \xF0\x9F\x98\x80", "s:caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(c.text), c.shown);
  }
}

TEST(LogPreview, ShowsAtMostTheFirstHundredBytes) {
  EXPECT_EQ(Shown(std::string(100, 'x')), std::string(100, 'x'));
  EXPECT_EQ(Shown(std::string(5000, 'x')), std::string(100, 'x'));
  // The cut counts the value's bytes, not the escapes written for them.
  std::string feeds;
  for (int i = 0; i < 100; ++i) feeds += "\\n";
  EXPECT_EQ(Shown(std::string(300, '\n')), feeds);
  // A character that the cut would split is left out whole.
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(Shown(std::string(98, 'x') + euro + "tail"), std::string(98, 'x'));
  EXPECT_EQ(Shown(std::string(97, 'x') + euro + "tail"), std::string(97, 'x') + euro);
}

}  // namespace
}  // namespace ombrel
