// The value texts of request arguments: the table of written forms, numbers
// that read back unchanged, and what cannot be carried.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "addin/external/external_request.h"
#include "addin/external/rpc_argument.h"
#include "addin/rtd/type_prefixed_value_reader.h"
#include "addin/shell/xl_value.h"
#include "common/text_conversion.h"
#include "nlohmann/json.hpp"
#include "tests/test_support/excel_records.h"

namespace ombrel {
namespace {

using ombrel::testing::OfType;

// The fallback has no type prefix, so a value that is turned down can't pass for an empty text,
// which is written "s:".
std::string Encode(const XLValue& value) { return EncodeRpcArgument(value.Oper()).value_or("<not carried>"); }

// Whole numbers within the 32-bit range are written as "i:", so 2147483647.0 gives i:2147483647
// while 2147483648.0 gives d:2147483648. Minus zero loses its sign on this path, and infinity,
// which has no number text, becomes the error #NUM!.
TEST(RpcArgument, WrittenForms) {
  XLOPER12 missing = OfType(xltypeMissing), nil = OfType(xltypeNil), integer = OfType(xltypeInt);
  integer.val.w = 5;
  // The type word carries a memory flag beside the type. The row that expects "i:4" holds only if
  // the encoder masks the flag out before it picks a form.
  XLOPER12 freed = OfType(xltypeNum | xlbitDLLFree);
  freed.val.num = 4;
  const struct {
    XLValue value;
    std::string text;
  } cases[] = {
      {XLValue(2147483647.0), "i:2147483647"},
      {XLValue(-2147483648.0), "i:-2147483648"},
      {XLValue(2147483648.0), "d:2147483648"},
      {XLValue(-2147483649.0), "d:-2147483649"},
      {XLValue(2147483647.5), "d:2147483647.5"},
      {XLValue(2.5), "d:2.5"},
      {XLValue(-0.0), "i:0"},
      {XLValue(1e-7), "d:1e-07"},
      {XLValue(0.1234567), "d:0.1234567"},
      {XLValue(1e20), "d:1e+20"},
      {XLValue(1e308), "d:1e+308"},
      {XLValue(std::numeric_limits<double>::infinity()), "e:#NUM!"},
      {XLValue(true), "b:true"},
      {XLValue(false), "b:false"},
      {XLValue(WString()), "s:"},
      {XLValue::FromUtf8("π 𝄞 line\nfeed"), "s:π 𝄞 line\nfeed"},
      {XLValue::Error(xlerrDiv0), "e:#DIV/0!"},
      {XLValue::Error(xlerrNA), "e:#N/A"},
      {XLValue::Error(xlerrName), "e:#NAME?"},
      {XLValue::Error(99), "e:#ERROR"},
      {XLValue::View(&missing), "n:"},
      {XLValue::View(&nil), "n:"},
      {XLValue::View(&integer), "n:"},  // Excel passes no integers to "Q" arguments
      {XLValue::View(&freed), "i:4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.value), c.text);
  EXPECT_EQ(EncodeRpcArgument(nullptr), "n:");
}

TEST(RpcArgument, ArraysRowByRowWithScalarCellsOnly) {
  // Two rows of two cells: the header gives rows, then columns, and each cell follows on its own
  // line with its own prefix.
  CellGrid grid{{1.0, WString(OMBREL_W("a"))}, {true, 2.5}};
  EXPECT_EQ(Encode(XLValue::FromCellGrid(grid)), "m:2,2\ni:1\ns:a\nb:true\nd:2.5");

  // A left-out cell, an error and a nested array.
  XLOPER12 cells[3] = {OfType(xltypeMissing), *XLValue::Error(xlerrRef).Oper(), OfType(xltypeMulti)};
  XLOPER12 array = OfType(xltypeMulti);
  // The array only points at cells, so cells must stay alive while it is encoded. The nested array
  // in the third cell is written as "n:", not unfolded.
  array.val.array = {cells, 1, 3};
  EXPECT_EQ(EncodeRpcArgument(&array), "m:1,3\nn:\ne:#REF!\nn:");

  // With no rows or no columns the header stands alone, even though the cell pointer is set.
  array.val.array = {cells, 0, 3};
  EXPECT_EQ(EncodeRpcArgument(&array), "m:0,3");
  array.val.array = {cells, 2, 0};
  EXPECT_EQ(EncodeRpcArgument(&array), "m:2,0");
}

TEST(RpcArgument, AnArrayTextWithALineFeedIsNotCarried) {
  CellGrid grid{{WString(OMBREL_W("ok"))}, {WString(OMBREL_W("two\nlines"))}};
  // The line feed separates cells, so one inside a text would read as an extra cell. One such cell
  // turns down the whole array, though a scalar text may hold a line feed.
  EXPECT_FALSE(EncodeRpcArgument(XLValue::FromCellGrid(grid).Oper()).has_value());
  // The whole request then goes nowhere.
  const XLValue one(1.0);
  const XLValue bad = XLValue::FromCellGrid(grid);
  const XLOPER12* args[] = {one.Oper(), bad.Oper()};
  EXPECT_FALSE(BuildExternalRequest(OMBREL_W("f"), OMBREL_W("t"), args).has_value());
  // A carriage return alone is carried.
  CellGrid cr{{WString(OMBREL_W("a\rb"))}};
  EXPECT_EQ(Encode(XLValue::FromCellGrid(cr)), "m:1,1\ns:a\rb");
}

// The shared table of the workers: the same number gives the same text.
TEST(RpcArgument, NumbersAsTheWorkersWriteThem) {
  std::ifstream in(OMBREL_VALUE_TEXT_CASES);
  ASSERT_TRUE(in) << OMBREL_VALUE_TEXT_CASES;
  const nlohmann::json cases = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& c : cases.at("numbers")) {
    // Entries with a null text have no agreed form to compare.
    if (c.at(1).is_null()) continue;
    const double value = std::stod(c.at(0).get<std::string>());
    EXPECT_EQ(Encode(XLValue(value)), c.at(1).get<std::string>()) << c.at(0);
    ++checked;
  }
  // Keeps a table that is empty or nearly all nulls from passing unnoticed.
  EXPECT_GT(checked, 10);
}

TEST(RpcArgument, NumbersReadBackUnchanged) {
  // The values sit at the edges of shortest-text output: 0.30000000000000004 differs from 0.3 only
  // in the last bits, and 5e-324 is the smallest subnormal double.
  for (double value : {1e-7, 0.1234567, 2147483647.5, -2147483648.5, 1e20, 1e308, 5e-324, 0.30000000000000004,
                       -1.7976931348623157e308, 123456789.25}) {
    const CachedValue read = ReadTypePrefixedValue(Encode(XLValue(value)));
    // The alternative at index 0 is the number; std::get would throw on another one.
    ASSERT_EQ(read.index(), 0u) << value;
    EXPECT_EQ(std::get<double>(read), value);
  }
}

TEST(ExternalRequest, HeaderThenOneTextPerArgument) {
  const XLValue one(1.0), text = XLValue::FromUtf8("é");
  const XLOPER12* args[] = {one.Oper(), text.Oper()};
  const auto frames = BuildExternalRequest(OMBREL_W("Add"), OMBREL_W("5111225d:Add#0011223344556677"), args);
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(*frames, (std::vector<std::string>{"CALL|Add|5111225d:Add#0011223344556677|2", "i:1", "s:é"}));
  // Without arguments the header is the only frame, and its count is 0.
  const auto none = BuildExternalRequest(OMBREL_W("Now"), OMBREL_W("t"), {});
  EXPECT_EQ(*none, std::vector<std::string>{"CALL|Now|t|0"});
}

}  // namespace
}  // namespace ombrel
