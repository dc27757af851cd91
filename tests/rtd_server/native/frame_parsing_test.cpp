/*
 * Tables of frames and the results expected from the three parsers, which differ in strictness.
 * Topic ids clamp to the int32 range, numbers must be finite decimals, and counts tolerate
 * trailing text and wrap negative input.
 */
#include "rtd_server/core/frame_parsing.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace ombrel::rtd {
namespace {

using namespace std::string_literals;

// Leading white space is skipped but trailing characters refuse the frame. Out-of-range ids clamp:
// "2147483648" gives 2147483647. The s suffix keeps the NUL in "42\0", a frame of three
// characters, so a parser that stops at a NUL would fail here.
TEST(FrameParsing, TopicIds) {
  constexpr auto kMax = std::numeric_limits<int32_t>::max();
  constexpr auto kMin = std::numeric_limits<int32_t>::min();
  const struct {
    std::string frame;
    std::optional<int32_t> id;
  } cases[] = {
      {"42", 42},          {" 42", 42},     {"\t\n42", 42},   {"+7", 7},       {"-7", -7},
      {"0", 0},            {"2147483647", kMax}, {"2147483648", kMax}, {"-2147483648", kMin},
      {"-2147483649", kMin}, {"99999999999999999999999", kMax}, {"-99999999999999999999999", kMin},
      {"42 ", std::nullopt}, {"4 2", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"0x10", std::nullopt}, {"T42", std::nullopt}, {"42\0"s, std::nullopt},
      {"--1", std::nullopt}, {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTopicId(c.frame), c.id) << "frame '" << c.frame << "'";
  }
}

// Overflow ("1e999") and underflow to zero ("1e-400") are both refused, while the smallest
// subnormal, 4.9e-324, is still a number.
TEST(FrameParsing, NumbersAreWholeAndFinite) {
  const struct {
    std::string frame;
    std::optional<double> number;
  } cases[] = {
      {"3.5", 3.5},     {" 3.5", 3.5},     {"-2.5e3", -2500.0}, {"+1", 1.0},   {".5", 0.5},
      {"1e308", 1e308}, {"0", 0.0},        {"3.5x", std::nullopt}, {"3.5 ", std::nullopt},
      {"", std::nullopt}, {" ", std::nullopt}, {"nan", std::nullopt}, {"NaN", std::nullopt},
      {"inf", std::nullopt}, {"-infinity", std::nullopt}, {"1e999", std::nullopt}, {"-1e999", std::nullopt},
      {"+-1", std::nullopt}, {"--1", std::nullopt}, {"1\0"s "2", std::nullopt}, {"abc", std::nullopt},
      {"0x10", std::nullopt}, {"0x1p3", std::nullopt}, {"1e-400", std::nullopt}, {"4.9e-324", 4.9e-324},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNumber(c.frame), c.number) << "frame '" << c.frame << "'";
  }
}

// A minus sign wraps modulo 2^32: "-1" gives 4294967296 - 1 = 4294967295, and "-4294967295" gives
// 1. Beyond 32 bits a count is refused, not clamped.
TEST(FrameParsing, BulkCounts) {
  const struct {
    std::string frame;
    std::optional<uint32_t> count;
  } cases[] = {
      {"2", 2u},          {" 2", 2u},       {"2x", 2u},  {"+3", 3u}, {"-1", 4294967295u},
      {"4294967295", 4294967295u}, {"-4294967295", 1u}, {"4294967296", std::nullopt},
      {"x", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCount(c.frame), c.count) << "frame '" << c.frame << "'";
  }
}

}  // namespace
}  // namespace ombrel::rtd
