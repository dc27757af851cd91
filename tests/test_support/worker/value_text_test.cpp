/*
 * Checks how values are read from and written to their tagged text form, how numbers and long
 * texts are written, and how a request's frames are taken apart. Part of the cases come from a
 * JSON table that each test needing it loads afresh; the others stand in the tests. A parser or
 * writer that refuses its input returns an empty optional, and some also give the reason through a
 * string. The tests share no state and can run in any order.
 */
#include "test_support/worker/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "nlohmann/json.hpp"
#include "test_support/worker/number_text.h"
#include "test_support/worker/request.h"
#include "tests/test_support/worker/test_paths.h"

namespace ombrel::worker {
namespace {

// The table the Python worker's tests read too.
nlohmann::json Cases() {
  // Binary, so that no line ending is translated on Windows. A missing file leaves nothing to
  // parse, which throws and fails the test instead of passing it with no cases.
  std::ifstream in(testing::BuildTreePath(OMBREL_VALUE_TEXT_CASES), std::ios::binary);
  return nlohmann::json::parse(in);
}

TEST(ValueText, EveryCaseReadsAndIsWrittenBackAsTheTableSays) {
  // Kept in a local because the loop walks a part of it: before C++23, looping over
  // Cases()["echo"] directly would use a destroyed temporary.
  const auto cases = Cases();
  for (const auto& c : cases["echo"]) {
    // The two differ where a text is accepted in one form and written back in another.
    const std::string in = c[0], out = c[1];
    const auto value = ParseValueText(in);
    // Stops the test here, as the next line dereferences the value.
    ASSERT_TRUE(value.has_value()) << in;
    EXPECT_EQ(WriteValueText(*value).value_or("<refused>"), out) << in;
  }
}

TEST(ValueText, MalformedTextsAreRefused) {
  const auto cases = Cases();
  for (const auto& c : cases["malformed"]) {
    const std::string in = c;
    EXPECT_FALSE(ParseValueText(in).has_value()) << in;
  }
}

// For pieces of several bytes, which std::string's repeating constructor cannot take.
std::string Times(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The limit is 32767 UTF-16 units, not bytes or characters. 16383 clefs take 32766 units and one
// more would need 32768, so the last unit stays unused; with an "a" in front the same clefs fill
// it exactly. 20000 euro signs are 60000 bytes but only 20000 units, so they stay whole.
TEST(ValueText, TextsLongerThanACellKeepsAreCutWithoutSplittingACharacter) {
  const std::string clef = "\xF0\x9D\x84\x9E";  // two UTF-16 units
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(32767, 'a'), std::string(32767, 'a')},
      {std::string(32768, 'a'), std::string(32767, 'a')},
      {std::string(10000000, 'a'), std::string(32767, 'a')},
      {Times(clef, 20000), Times(clef, 16383)},
      {"a" + Times(clef, 20000), "a" + Times(clef, 16383)},
      {Times("\xC3\xA9", 40000), Times("\xC3\xA9", 32767)},
      {Times("\xE2\x82\xAC", 20000), Times("\xE2\x82\xAC", 20000)},
  };
  for (const auto& [in, out] : cases) {
    // Compared inside EXPECT_TRUE so that a failure prints sizes instead of texts of up to ten
    // million bytes.
    EXPECT_TRUE(CellText(in) == out) << in.size() << " bytes in, " << CellText(in).size() << " out";
    EXPECT_TRUE(WriteValueText(Value::Text(in)) == "s:" + out) << in.size() << " bytes";
  }
  // In an array too, where a line feed past the cut no longer counts.
  const Value row = Value::Matrix(1, 2, {Value::Text(std::string(40000, 'b')), Value::Text(std::string(32767, 'c') + "\n")});
  EXPECT_TRUE(WriteValueText(row) == "m:1,2\ns:" + std::string(32767, 'b') + "\ns:" + std::string(32767, 'c'));
}

TEST(ValueText, NumbersAreWrittenInShortestRoundTripForm) {
  const auto cases = Cases();
  for (const auto& c : cases["numbers"]) {
    const std::string decimal = c[0];
    const double x = std::strtod(decimal.c_str(), nullptr);
    const auto written = WriteValueText(Value::Number(x));
    // A null in the table marks a number the writer must refuse.
    if (c[1].is_null()) {
      EXPECT_FALSE(written.has_value()) << decimal;
    } else {
      EXPECT_EQ(written.value_or("<refused>"), c[1].get<std::string>()) << decimal;
    }
  }
}

// The start value is fixed, so each run tries the same bit patterns; the unsigned arithmetic
// wraps, which is well defined. Taking the bits as doubles reaches negative, huge and tiny numbers
// alike.
TEST(ValueText, ShortestTextReadsBackExactly) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    double x;
    std::memcpy(&x, &state, sizeof x);
    // Infinities and NaNs have no text in this format; the writer refuses them.
    if (!std::isfinite(x)) continue;
    const std::string text = ShortestNumberText(x);
    const auto back = ParseNumberText(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Compares the bits, because == would take -0.0 for 0.0.
    EXPECT_EQ(std::memcmp(&*back, &x, sizeof x), 0) << text;
  }
}

// Cells of a matrix are separated by line feeds, so one inside a cell would read as the start of
// another cell. A nested matrix is refused even when it is empty.
TEST(ValueText, WhatTheFormatCannotCarryIsRefused) {
  struct Case {
    const char* label;
    Value value;
  };
  const std::vector<Case> cases = {
      {"text cell with a line feed", Value::Matrix(1, 2, {Value::Text("a\nb"), Value::Number(1)})},
      {"error cell with a line feed", Value::Matrix(1, 1, {Value::Error("#N/A\n")})},
      {"nested matrix", Value::Matrix(1, 1, {Value::Matrix(0, 0, {})})},
      {"cell count differs", Value::Matrix(2, 2, {Value::Number(1)})},
      {"infinity", Value::Number(std::numeric_limits<double>::infinity())},
      {"NaN in a cell", Value::Matrix(1, 1, {Value::Number(std::nan(""))})},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(WriteValueText(c.value, &why).has_value()) << c.label;
    // A refusal must come with its reason.
    EXPECT_FALSE(why.empty()) << c.label;
  }
  // A line feed outside a matrix is carried.
  EXPECT_EQ(WriteValueText(Value::Text("a\nb")), "s:a\nb");
}

// The function ends at the first bar after "CALL" and the count starts after the last one, so the
// topic between them may hold bars itself: "CALL|f|t|with|bars|1" has the topic "t|with|bars".
TEST(Request, FramesAreReadAsIdentityHeaderAndArguments) {
  struct Case {
    std::vector<std::string> frames;
    // A faulty request that still names its topic is returned with `fault` set, so an error can be
    // sent to that topic. Without an identity, an exact "CALL" or a topic, nothing is returned.
    bool answerable;
    std::string function, topic, fault;
    // The argument frames that came, whatever the header says: a count of 2 with one frame gives
    // 1.
    size_t arguments;
  };
  const std::vector<Case> cases = {
      {{"id", "CALL|ext.Add|abc:ext.Add#01|2", "i:1", "i:2"}, true, "ext.Add", "abc:ext.Add#01", "", 2},
      {{"id", "CALL|f|t|0"}, true, "f", "t", "", 0},
      {{"id", "CALL|f|t|with|bars|1", "n:"}, true, "f", "t|with|bars", "", 1},
      {{"id", "CALL|f|t|2", "n:"}, true, "f", "t", "the argument count differs from the frames", 1},
      {{"id", "CALL|f|t|x"}, true, "f", "t", "the argument count is not a number", 0},
      {{"id", "CALL|f|t|"}, true, "f", "t", "the argument count is not a number", 0},
      {{"id", "CALL||t|0"}, true, "", "t", "the function name is empty", 0},
      {{"id", "CALL|f||0"}, false, "", "", "", 0},
      {{"id", "CALL|f|0"}, false, "", "", "", 0},
      {{"id", "call|f|t|0"}, false, "", "", "", 0},
      {{"CALL|f|t|0"}, false, "", "", "", 0},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto r = ParseRequest(c.frames, &why);
    ASSERT_EQ(r.has_value(), c.answerable) << c.frames.back();
    if (!r) {
      // Here the reason comes through `why`, as there is no request to hold a fault.
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(r->function, c.function);
    EXPECT_EQ(r->topic, c.topic);
    EXPECT_EQ(r->fault, c.fault) << c.frames[1];
    EXPECT_EQ(r->arguments.size(), c.arguments);
  }
}

}  // namespace
}  // namespace ombrel::worker
