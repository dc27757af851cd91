// The value texts of the RTD server's broadcasts, read into cached values:
// every malformed text gives "#VALUE!" or a text, never an exception, and a
// number that cannot be read is never taken for 0.
#include <gtest/gtest.h>

#include <string>

#include "addin/rtd/type_prefixed_value_reader.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

CellValue T(const char* utf8) { return Utf8ToWide(utf8); }

TEST(TypePrefixedValueReader, ReadsEveryKindAndToleratesMalformedTexts) {
  const WString unreadable = OMBREL_W("#VALUE!");
  struct Case {
    std::string text;
    CachedValue expected;
  };
  const Case cases[] = {
      {"i:42", 42.0},
      {"i: 7", 7.0},
      {"i:+7", 7.0},
      {"i:5.9", 5.0},
      {"i:-2147483648", -2147483648.0},
      {"i:abc", unreadable},
      {"i:", unreadable},
      {"i:3000000000", unreadable},
      {"i:-2147483649", unreadable},
      {"i:99999999999999999999999", unreadable},
      {"i:-0.5", 0.0},
      {"i:1e3", 1000.0},
      {"i:2147483647.9", 2147483647.0},
      {"i:0x10", unreadable},
      {"i:1e20", unreadable},
      {"i:7abc", unreadable},
      {"i:nan", unreadable},
      {"d:2.500000", 2.5},
      {"d: -1e3", -1000.0},
      {"d:+4", 4.0},
      {"d:1e-07", 1e-7},
      {"d:1.7976931348623157e308", 1.7976931348623157e308},
      {"d:4.9e-324", 4.9e-324},
      // Not a finite decimal number in a double's range: never a silent 0.
      {"d: -1e3x", unreadable},
      {"d:2.5 ", unreadable},
      {"d:abc", unreadable},
      {"d:", unreadable},
      {"d:-", unreadable},
      {"d:+-1", unreadable},
      {"d:1e400", unreadable},
      {"d:-1e400", unreadable},
      {"d:1e-400", unreadable},
      {"d:0x10", unreadable},
      {"d:0x1p3", unreadable},
      {"d:nan", unreadable},
      {"d:inf", unreadable},
      {"d:-infinity", unreadable},
      {"s:", WString()},
      {"n:", WString()},
      {"n:ignored", WString()},
      {"s:a|b", Utf8ToWide("a|b")},
      {"e:#DIV/0!", Utf8ToWide("#DIV/0!")},
      {"b:1", true},
      {"b:true", true},
      {"b:TRUE", false},
      {"b:yes", false},
      {"b:", false},
      {"hello", Utf8ToWide("hello")},
      {"x:1", Utf8ToWide("x:1")},
      {"B:1", Utf8ToWide("B:1")},
      {"", WString()},
      {"m:2,2\ni:1\ns:a\nb:true\nd:2.500000", CellGrid{{1.0, T("a")}, {true, 2.5}}},
      {"m:1,3\ni:1\ni:x\nq:z", CellGrid{{1.0, T("#VALUE!"), T("q:z")}}},
      {"m:1,4\nd:0.5\nd:1e400\nd:0x10\nd:nan", CellGrid{{0.5, T("#VALUE!"), T("#VALUE!"), T("#VALUE!")}}},
      {"m:1,1\nm:1,1", CellGrid{{T("m:1,1")}}},
      {"m:1,2\ni:1\ni:2\ni:3\ni:4", CellGrid{{1.0, 2.0}}},
      {"m:2,2\ni:1", CellGrid{{1.0, 0.0}}},        // no more rows than lines present
      {"m:3,2\ni:1\ni:2\ni:3", CellGrid{{1.0, 2.0}, {3.0, 0.0}}},
      {"m:", unreadable},
      {"m:2;2", unreadable},
      {"m:0,3\ni:1", unreadable},
      {"m:3,0\ni:1", unreadable},
      {"m:-1,2\ni:1", unreadable},
      {"m:x,2\ni:1", unreadable},
      {"m:20000,20000\ni:1", unreadable},           // wider than Excel's grid
      {"m:1048577,1\ni:1", unreadable},             // taller than Excel's grid
      {"m:1048576,16384\ni:1", CellGrid{std::vector<CellValue>(16384, 0.0)}},
      {"m:2,2", unreadable},                        // no cell lines at all
  };
  for (const Case& c : cases) {
    CachedValue expected = c.expected;
    if (auto* grid = std::get_if<CellGrid>(&expected); grid && c.text == "m:1048576,16384\ni:1") {
      (*grid)[0][0] = 1.0;
    }
    EXPECT_EQ(ReadTypePrefixedValue(c.text), expected) << c.text;
  }
}

}  // namespace
}  // namespace ombrel
