// The value texts of the RTD server's broadcasts, read into cached values:
// every malformed text gives "#VALUE!" or a text, never an exception, and a
// number that cannot be read is never taken for 0.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "addin/rtd/type_prefixed_value_reader.h"
#include "common/text_conversion.h"
#include "nlohmann/json.hpp"

namespace ombrel {
namespace {

// Makes a text cell, so that the expected grids below can mix texts with numbers and booleans.
CellValue T(const char* utf8) { return Utf8ToWide(utf8); }

struct Case {
  std::string text;
  CachedValue expected;
};

void ExpectReads(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(ReadTypePrefixedValue(c.text), c.expected) << c.text;
}

const WString kUnreadable = OMBREL_W("#VALUE!");

TEST(TypePrefixedValueReader, ReadsEveryKindAndToleratesMalformedTexts) {
  ExpectReads({
      {"i:42", 42.0},
      {"i:+7", 7.0},
      {"i:007", 7.0},
      {"i:5.9", 5.0},
      {"i:-2147483648", -2147483648.0},
      {"i:abc", kUnreadable},
      {"i:", kUnreadable},
      {"i:3000000000", kUnreadable},
      {"i:-2147483649", kUnreadable},
      {"i:99999999999999999999999", kUnreadable},
      {"i:-0.5", 0.0},
      {"i:1e3", 1000.0},
      {"i:2147483647.9", 2147483647.0},
      {"i:0x10", kUnreadable},
      {"i:1e20", kUnreadable},
      {"i:7abc", kUnreadable},
      {"i:nan", kUnreadable},
      {"d:2.500000", 2.5},
      {"d:-1e3", -1000.0},
      {"d:+4", 4.0},
      {"d:1e-07", 1e-7},
      {"d:1.7976931348623157e308", 1.7976931348623157e308},
      {"d:4.9e-324", 4.9e-324},
      // Not a finite decimal number in a double's range: never a silent 0.
      {"d: -1e3x", kUnreadable},
      {"d:2.5 ", kUnreadable},
      {"d:abc", kUnreadable},
      {"d:", kUnreadable},
      {"d:-", kUnreadable},
      {"d:+-1", kUnreadable},
      {"d:1e400", kUnreadable},
      {"d:-1e400", kUnreadable},
      {"d:1e-400", kUnreadable},
      {"d:0x10", kUnreadable},
      {"d:0x1p3", kUnreadable},
      {"d:nan", kUnreadable},
      {"d:inf", kUnreadable},
      {"d:-infinity", kUnreadable},
      {"s:", WString()},
      {"n:", WString()},
      {"n:ignored", WString()},
      {"s:a|b", Utf8ToWide("a|b")},
      {"s: b:true ", Utf8ToWide(" b:true ")},
      {"e:#DIV/0!", Utf8ToWide("#DIV/0!")},
      {"hello", Utf8ToWide("hello")},
      {"x:1", Utf8ToWide("x:1")},
      {"B:1", Utf8ToWide("B:1")},
      {"", WString()},
      {"m:2,2\ni:1\ns:a\nb:true\nd:2.500000", CellGrid{{1.0, T("a")}, {true, 2.5}}},
      {"m:1,3\ni:1\ni:x\nq:z", CellGrid{{1.0, T("#VALUE!"), T("q:z")}}},
      {"m:1,4\nd:0.5\nd:1e400\nd:0x10\nd:nan", CellGrid{{0.5, T("#VALUE!"), T("#VALUE!"), T("#VALUE!")}}},
      {"m:1,1\nm:1,1", CellGrid{{T("m:1,1")}}},
      {"m:", kUnreadable},
      {"m:2;2", kUnreadable},
      {"m:0,3\ni:1", kUnreadable},
      {"m:3,0\ni:1", kUnreadable},
      {"m:-1,2\ni:1", kUnreadable},
      {"m:x,2\ni:1", kUnreadable},
      {"m:20000,20000\ni:1", kUnreadable},  // wider than Excel's grid
      {"m:1048577,1\ni:1", kUnreadable},    // taller than Excel's grid
  });
}

// Booleans as the languages write them: true and false in any case, 1 and 0;
// nothing else is taken for FALSE.
TEST(TypePrefixedValueReader, BooleansInAnyCaseOrAsDigitsAndNothingElse) {
  ExpectReads({
      {"b:true", true},     {"b:false", false},     {"b:True", true},       {"b:False", false},
      {"b:TRUE", true},     {"b:FALSE", false},     {"b:FaLsE", false},     {"b:tRuE", true},
      {"b:1", true},        {"b:0", false},         {"b:yes", kUnreadable}, {"b:no", kUnreadable},
      {"b:", kUnreadable},  {"b: true", kUnreadable}, {"b:true ", kUnreadable}, {"b:t", kUnreadable},
      {"b:f", kUnreadable}, {"b:01", kUnreadable},  {"b:10", kUnreadable},  {"b:-1", kUnreadable},
      {"b:truex", kUnreadable}, {"b:true\n", kUnreadable}, {"b:\xD1\x82rue", kUnreadable},
      // In an array the cell alone shows the fault, as an unreadable number does.
      {"m:1,4\nb:True\nb:0\nb:yes\nb:", CellGrid{{true, false, T("#VALUE!"), T("#VALUE!")}}},
  });
}

// An array is exactly its cells, one line each, with at most one line feed
// after the last; a count is digits alone.
TEST(TypePrefixedValueReader, ArraysHaveExactlyTheirCellLinesAndStrictDimensions) {
  const CachedValue grid22 = CellGrid{{1.0, 2.0}, {3.0, 4.0}};
  ExpectReads({
      {"m:2,2\ni:1\ni:2\ni:3\ni:4", grid22},
      {"m:2,2\ni:1\ni:2\ni:3\ni:4\n", grid22},
      {"m:2,2\ni:1\ni:2\ni:3", kUnreadable},
      {"m:2,2\ni:1\ni:2\ni:3\ni:4\ni:5", kUnreadable},
      {"m:2,2\ni:1\ni:2\ni:3\ni:4\n\n", kUnreadable},
      {"m:2,2\ni:1", kUnreadable},
      {"m:2,2", kUnreadable},
      {"m:2,2\n", kUnreadable},
      {"m:1,2\ni:1\ni:2\ni:3\ni:4", kUnreadable},
      // An empty line is a cell of empty text, so the line feed after it
      // can only end the last cell.
      {"m:1,1\n", CellGrid{{T("")}}},
      {"m:1,2\ni:1\n", CellGrid{{1.0, T("")}}},
      {"m:1,2\ni:1\n\n", CellGrid{{1.0, T("")}}},
      {"m:1,3\ni:1\n\ni:3", CellGrid{{1.0, T(""), 3.0}}},
      // Dimension lines: digits alone, leading zeros allowed as in "i:007".
      {"m:01,001\ni:1", CellGrid{{1.0}}},
      {"m:2x,2\ni:1\ni:2\ni:3\ni:4", kUnreadable},
      {"m:1,+1\ni:1", kUnreadable},
      {"m:+1,1\ni:1", kUnreadable},
      {"m: 1,1\ni:1", kUnreadable},
      {"m:1, 1\ni:1", kUnreadable},
      {"m:1,1 \ni:1", kUnreadable},
      {"m:1 ,1\ni:1", kUnreadable},
      {"m:1,1\r\ni:1", kUnreadable},
      {"m:1.0,1\ni:1", kUnreadable},
      {"m:1e0,1\ni:1", kUnreadable},
      {"m:1,1,1\ni:1", kUnreadable},
      {"m:,1\ni:1", kUnreadable},
      {"m:1,\ni:1", kUnreadable},
      {"m:00000001048577,1\ni:1", kUnreadable},
      {"m:99999999999999999999,1\ni:1", kUnreadable},
      // A size far beyond the lines present is refused before any grid is made.
      {"m:1048576,16384\ni:1", kUnreadable},
  });
  // No more cells than any array result may have, even with a line for each.
  std::string over = "m:4097,1024";
  for (int i = 0; i < 4097 * 1024; ++i) over += "\nn:";
  const CachedValue read = ReadTypePrefixedValue(over);
  EXPECT_TRUE(read == CachedValue(WString(kUnreadable))) << "read as kind " << read.index();
}

// The whole part of an "i:" comes from its digits, never through a double;
// contents are taken whole, with no blank skipped.
TEST(TypePrefixedValueReader, WholePartsFromTheDigitsAndNoBlanks) {
  ExpectReads({
      {"i:4.99999999999999999", 4.0},
      {"i:-0.99999999999999999", 0.0},
      {"i:-4.99999999999999999", -4.0},
      {"i:2147483647.99999999999", 2147483647.0},
      {"i:-2147483648.9", -2147483648.0},
      {"i:-2147483648.99999999999", -2147483648.0},
      {"i:2147483648", kUnreadable},
      {"i:2147483648.0", kUnreadable},
      {"i:-2147483649.5", kUnreadable},
      {"i:0.0000000000000000000001e22", 1.0},
      {"i:21474836479e-1", 2147483647.0},
      {"i:21474836480e-1", kUnreadable},
      {"i:1.5e1", 15.0},
      {"i:1E3", 1000.0},
      {"i:.5", 0.0},
      {"i:5.", 5.0},
      {"i:1e-400", 0.0},
      {"i:0e999999999999999999999", 0.0},
      {"i:1e999999999999999999999", kUnreadable},
      {"i:1e-999999999999999999999", 0.0},
      {"i:00000000000000000000000000042", 42.0},
      {"i:.", kUnreadable},
      {"i:1e", kUnreadable},
      {"i:1e+", kUnreadable},
      {"i:--1", kUnreadable},
      {"i: 7", kUnreadable},
      {"i:7 ", kUnreadable},
      {"i:\t7", kUnreadable},
      {"d: 5", kUnreadable},
      {"d:5 ", kUnreadable},
      {"d:\n5", kUnreadable},
      {"m:1,2\ni: 1\nd: 2", CellGrid{{T("#VALUE!"), T("#VALUE!")}}},
  });
}

// The shared table of the workers' codecs: what a worker takes as a value,
// the add-in takes as the same value the worker writes back for it, so a
// worker's result reads here as the worker read it.
TEST(TypePrefixedValueReader, ReadsTheWorkersTextsAsTheWorkersDo) {
  std::ifstream in(OMBREL_VALUE_TEXT_CASES, std::ios::binary);
  ASSERT_TRUE(in) << OMBREL_VALUE_TEXT_CASES;
  const nlohmann::json cases = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& c : cases.at("echo")) {
    const std::string read = c.at(0), written = c.at(1);
    EXPECT_EQ(ReadTypePrefixedValue(read), ReadTypePrefixedValue(written)) << read;
    ++checked;
  }
  EXPECT_GT(checked, 50);
  EXPECT_EQ(ReadTypePrefixedValue("b:true"), CachedValue(true));
  EXPECT_EQ(ReadTypePrefixedValue("b:false"), CachedValue(false));
}

}  // namespace
}  // namespace ombrel
