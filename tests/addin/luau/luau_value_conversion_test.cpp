// Values both ways between Luau and XLValue.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "addin/luau/luau_value_conversion.h"
#include "common/text_conversion.h"
#include "lua.h"
#include "lualib.h"
#include "luau_test_support.h"
#include "tests/addin/shell/fake_excel.h"

namespace ombrel {
namespace {

// Each test gets a fresh Luau state with the standard libraries, so globals and stack contents
// don't carry over between tests.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
  }
  void TearDown() override { lua_close(L); }

  // Runs `return <expression>` and converts the value it leaves on top.
  XLValue Convert(const std::string& expression) {
    const std::string bytecode = test::CompileLuau("return " + expression);
    EXPECT_EQ(luau_load(L, "case", bytecode.data(), bytecode.size(), 0), 0);
    // Asks for exactly one result, so the value sits at index -1 whatever the expression returned.
    EXPECT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << expression;
    // The conversion has to leave the stack as it found it, even after walking nested tables; the
    // depth is compared before the stack is cleared for the next call.
    const int top = lua_gettop(L);
    XLValue value = LuaValueToXLValue(L, -1);
    EXPECT_EQ(lua_gettop(L), top) << "stack changed for " << expression;
    lua_settop(L, 0);
    return value;
  }

  lua_State* L = nullptr;
};

WString W(const std::string& utf8) { return Utf8ToWide(utf8); }

TEST_F(ConversionTest, ScalarsLeaveLuauAsTheirExcelTypes) {
  struct Case {
    const char* expression;
    std::uint32_t type;
    double number;
  };
  // A whole number within the signed 32-bit range becomes xltypeInt, anything else xltypeNum. The
  // cases sit on both edges: 2147483647 is still an integer, 2147483648 is not. Negative zero
  // counts as whole and becomes integer 0.
  const Case cases[] = {
      {"42", xltypeInt, 42},
      {"42.5", xltypeNum, 42.5},
      {"2147483647", xltypeInt, 2147483647.0},
      {"-2147483648", xltypeInt, -2147483648.0},
      {"2147483648", xltypeNum, 2147483648.0},
      {"-2147483649", xltypeNum, -2147483649.0},
      {"-0.0", xltypeInt, 0},
      {"math.huge", xltypeNum, std::numeric_limits<double>::infinity()},
      {"-math.huge", xltypeNum, -std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    const XLValue v = Convert(c.expression);
    EXPECT_EQ(v.Type(), c.type) << c.expression;
    EXPECT_EQ(v.AsNumber(), c.number) << c.expression;
  }
  // Kept out of the table because NaN never equals itself, so EXPECT_EQ would fail on a correct
  // result.
  const XLValue nan = Convert("0/0");
  EXPECT_TRUE(nan.IsNumber());
  EXPECT_TRUE(std::isnan(nan.AsNumber()));
  EXPECT_TRUE(Convert("nil").IsNil());
  EXPECT_TRUE(Convert("true").AsBool());
  EXPECT_FALSE(Convert("false").AsBool());
  // Luau types without an Excel counterpart become nil rather than an error.
  for (const char* other : {"function() end", "coroutine.create(function() end)", "buffer.create(1)",
                            "vector.create(1, 2, 3)", "newproxy()"}) {
    EXPECT_TRUE(Convert(other).IsNil()) << other;
  }
}

TEST_F(ConversionTest, StringsStayTextAlone) {
  // A string returned on its own is not interpreted. Inside a table the same '#N/A' becomes an
  // error and '5' a number, as MixedTablesBecomeCellGrids checks.
  EXPECT_EQ(Convert("'#N/A'").AsWString(), W("#N/A"));
  EXPECT_EQ(Convert("'12'").AsWString(), W("12"));
  // Luau's escapes are decimal bytes: \195\169 is C3 A9, the UTF-8 form of the accented letter,
  // and \226\130\172 is E2 82 AC, the euro sign.
  EXPECT_EQ(Convert("'h\\195\\169llo \\226\\130\\172'").AsWString(), W("h\xC3\xA9llo \xE2\x82\xAC"));
  // Text ends at the first zero byte, although a Luau string may carry more after it.
  EXPECT_EQ(Convert("'ab\\0cd'").AsWString(), W("ab"));
  // Text that is too long is cut to Excel's limit, not refused.
  EXPECT_EQ(Convert("string.rep('x', 40000)").AsWString().size(), kMaxExcelText);
}

TEST_F(ConversionTest, TablesBecomeArrays) {
  // Empty or without a sequence: nil.
  EXPECT_TRUE(Convert("{}").IsNil());
  EXPECT_TRUE(Convert("{a = 1, [2.5] = 3}").IsNil());

  const XLValue row = Convert("{1, 2, 3}");
  ASSERT_TRUE(row.IsMulti());
  EXPECT_EQ(row.Rows(), 1);
  EXPECT_EQ(row.Cols(), 3);
  // Numbers in an array are xltypeNum even when whole, unlike the scalar 42, which becomes
  // xltypeInt.
  EXPECT_EQ(row.At(0, 2).Type(), xltypeNum);
  EXPECT_EQ(row.At(0, 2).AsNumber(), 3);

  // One element still gives a 1 x 1 array; it isn't unwrapped into a scalar.
  const XLValue single = Convert("{7}");
  ASSERT_TRUE(single.IsMulti());
  EXPECT_EQ(single.Rows() * single.Cols(), 1);

  // Inner tables are rows and At takes a zero-based row and column, so At(1, 0) is the first value
  // of the second row.
  const XLValue grid = Convert("{{1, 2}, {3, 4}}");
  ASSERT_TRUE(grid.IsMulti());
  EXPECT_EQ(grid.Rows(), 2);
  EXPECT_EQ(grid.Cols(), 2);
  EXPECT_EQ(grid.At(1, 0).AsNumber(), 3);
  EXPECT_EQ(grid.At(1, 1).AsNumber(), 4);

  const XLValue numericStrings = Convert("{'1', '2.5'}");
  EXPECT_EQ(numericStrings.At(0, 1).Type(), xltypeNum);
  EXPECT_EQ(numericStrings.At(0, 1).AsNumber(), 2.5);
}

TEST_F(ConversionTest, MixedTablesBecomeCellGrids) {
  // The short second row is padded: the cell at (1, 1) has no value and becomes empty text.
  const XLValue ragged = Convert("{{1, 2}, {3}}");
  ASSERT_TRUE(ragged.IsMulti());
  EXPECT_EQ(ragged.Rows(), 2);
  EXPECT_EQ(ragged.Cols(), 2);
  EXPECT_EQ(ragged.At(1, 0).AsNumber(), 3);
  EXPECT_EQ(ragged.At(1, 1).AsWString(), WString());

  // The first element isn't a table, so the whole table is one row of six cells. Each cell is
  // converted by itself, and the nested empty table becomes empty text.
  const XLValue mixed = Convert("{1, 'x', true, '#N/A', '5', {}}");
  ASSERT_EQ(mixed.Cols(), 6);
  EXPECT_EQ(mixed.At(0, 0).AsNumber(), 1);
  EXPECT_EQ(mixed.At(0, 1).AsWString(), W("x"));
  EXPECT_TRUE(mixed.At(0, 2).AsBool());
  EXPECT_EQ(mixed.At(0, 3).ErrorCode(), xlerrNA);
  EXPECT_EQ(mixed.At(0, 4).Type(), xltypeNum);
  EXPECT_EQ(mixed.At(0, 5).AsWString(), WString());

  // The boot script's matrix.
  const XLValue matrix = Convert("{{2, 3.212}, {3, 'nonono'}}");
  ASSERT_EQ(matrix.Rows(), 2);
  EXPECT_EQ(matrix.At(0, 1).AsNumber(), 3.212);
  EXPECT_EQ(matrix.At(1, 1).AsWString(), W("nonono"));

  // The first row sets the width. It is empty here, so the grid is 2 x 0 and the 1 in the second
  // row has no column to go to.
  const XLValue noColumns = Convert("{{}, {1}}");
  ASSERT_TRUE(noColumns.IsMulti());
  EXPECT_EQ(noColumns.Rows(), 2);
  EXPECT_EQ(noColumns.Cols(), 0);

  // Tables nested below the row level become empty text without disturbing their neighbours: the 2
  // beside {1} survives.
  const XLValue deep = Convert("{{{1}, 2}}");
  EXPECT_EQ(deep.At(0, 0).AsWString(), WString());
  EXPECT_EQ(deep.At(0, 1).AsNumber(), 2);

  // Once the first element is a row, a bare value further down isn't spread or placed in a cell;
  // the 5 leaves a row of empty cells.
  const XLValue notARow = Convert("{{1, 2}, 5}");
  EXPECT_EQ(notARow.At(1, 0).AsWString(), WString());
  EXPECT_EQ(notARow.At(1, 1).AsWString(), WString());

  const XLValue unicode = Convert("{'\\226\\130\\172', 1}");
  EXPECT_EQ(unicode.At(0, 0).AsWString(), W("\xE2\x82\xAC"));
}

TEST_F(ConversionTest, ValuesPushedIntoLuau) {
  PushXLValue(XLValue(2.5), L);
  EXPECT_EQ(lua_tonumber(L, -1), 2.5);
  PushXLValue(XLValue(7), L);
  EXPECT_EQ(lua_type(L, -1), LUA_TNUMBER);
  EXPECT_EQ(lua_tonumber(L, -1), 7);
  PushXLValue(XLValue(true), L);
  EXPECT_TRUE(lua_toboolean(L, -1));
  // The last character lies outside the basic plane and takes two UTF-16 units, so this checks
  // that a surrogate pair comes back as one four-byte sequence.
  PushXLValue(XLValue(W("caf\xC3\xA9 \xF0\x9F\x98\x80")), L);
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  EXPECT_EQ(std::string(text, length), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  PushXLValue(XLValue(), L);
  EXPECT_TRUE(lua_isnil(L, -1));
  XLOPER12 missing{};
  missing.xltype = xltypeMissing;
  PushXLValue(XLValue::View(&missing), L);
  EXPECT_TRUE(lua_isnil(L, -1));
  // An error reaches the script as a table whose error field holds the code, 42 for #N/A, so it
  // can be told from nil.
  PushXLValue(XLValue::Error(xlerrNA), L);
  ASSERT_TRUE(lua_istable(L, -1));
  lua_getfield(L, -1, "error");
  EXPECT_EQ(lua_tonumber(L, -1), 42);
  // Seven pushes and one field read, with nothing popped in between: each push has to leave
  // exactly one value.
  EXPECT_EQ(lua_gettop(L), 8);
}

TEST_F(ConversionTest, ArraysArriveAsTablesOfRowsWithHolesForEmptyCells) {
  CellGrid grid = {{CellValue(1.0), CellValue(WString(OMBREL_W("a"))), CellValue(true)}};
  XLValue array = XLValue::FromCellGrid(grid);
  // Make the middle cell an empty cell.
  XLOPER12& middle = array.Oper()->val.array.lparray[1];
  // The string is freed by hand because a cell tagged xltypeNil no longer shows that it owns one.
  delete[] middle.val.str;
  middle.xltype = xltypeNil;
  PushXLValue(array, L);
  ASSERT_TRUE(lua_istable(L, -1));
  // One row in the grid gives an outer table of length 1, so even a single row arrives nested.
  EXPECT_EQ(lua_objlen(L, -1), 1);
  lua_rawgeti(L, -1, 1);
  ASSERT_TRUE(lua_istable(L, -1));
  lua_rawgeti(L, -1, 1);
  EXPECT_EQ(lua_tonumber(L, -1), 1);
  // Each value read stays on the stack, so the row table sinks by one: -1 for the first read, -2
  // here, -3 for the next. Cells are read by index because a hole makes a table's length
  // unreliable.
  lua_rawgeti(L, -2, 2);
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_rawgeti(L, -3, 3);
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_settop(L, 0);

  // Round trip of a number grid.
  PushXLValue(XLValue::FromNumberGrid({{1, 2}, {3, 4}}), L);
  const XLValue back = LuaValueToXLValue(L, -1);
  EXPECT_EQ(back.Rows(), 2);
  EXPECT_EQ(back.At(1, 1).AsNumber(), 4);
}

// A table's shape is checked before anything is allocated for it: an array
// beyond Excel's grid or the cell budget is #VALUE!, however few cells the
// table holds.
TEST_F(ConversionTest, ArraysBeyondTheGridOrTheCellBudgetAreRefused) {
  struct Case {
    const char* expression;
    int rows;  // 0: refused
    int columns;
  };
  // Excel's grid is 1048576 rows by 16384 columns, so 16385 and 1048577 are each one too many. The
  // 301-row case fits both limits but needs 4931584 cells and falls to the budget. The last case
  // has the same form with only 4096 cells and passes, so plain numbers below a first row are no
  // reason for refusal.
  const Case cases[] = {
      {"table.create(16384, 1)", 1, 16384},
      {"table.create(16385, 1)", 0, 0},
      {"{table.create(16385, 1)}", 0, 0},
      {"(function() local t = table.create(1048577, 0) t[1] = {1} return t end)()", 0, 0},
      // A first row of 16384 cells and 300 numbers after it: 301 x 16384 cells
      // from a table of 16685 values.
      {"(function() local t = table.create(301, 0) t[1] = table.create(16384, 1) return t end)()", 0, 0},
      {"(function() local t = table.create(256, 0) t[1] = table.create(16, 1) return t end)()", 256, 16},
  };
  for (const Case& c : cases) {
    const XLValue v = Convert(c.expression);
    if (c.rows == 0) {
      ASSERT_TRUE(v.IsError()) << c.expression;
      EXPECT_EQ(v.ErrorCode(), xlerrValue) << c.expression;
    } else {
      ASSERT_EQ(v.Type(), static_cast<std::uint32_t>(xltypeMulti)) << c.expression;
      EXPECT_EQ(v.Rows(), c.rows) << c.expression;
      EXPECT_EQ(v.Cols(), c.columns) << c.expression;
    }
  }
}

TEST_F(ConversionTest, ReferencesAreCoercedThroughExcelAndReleased) {
  XLOPER12 ref{};
  ref.xltype = xltypeSRef;
  {
    // No Excel: nil.
    PushXLValue(XLValue::View(&ref), L);
    EXPECT_TRUE(lua_isnil(L, -1));
  }
  // Created only after the first push, which needs a process without Excel.
  test::FakeExcel excel;
  excel.On(xlCoerce, [](const std::vector<XLValue>&, XLValue& result) {
    result = XLValue(WString(OMBREL_W("from cell")));
    return xlretSuccess;
  });
  PushXLValue(XLValue::View(&ref), L);
  EXPECT_STREQ(lua_tostring(L, -1), "from cell");
  // Zero means the coerced result was given back once its text had been copied into Luau.
  EXPECT_EQ(excel.Outstanding(), 0);
  excel.On(xlCoerce, [](const std::vector<XLValue>&, XLValue& result) {
    result = XLValue::Error(xlerrRef);
    return xlretSuccess;
  });
  PushXLValue(XLValue::View(&ref), L);
  // An error that comes out of the coercion becomes nil, whereas an error value pushed directly
  // becomes a table. The result has to be released on this path too.
  EXPECT_TRUE(lua_isnil(L, -1));
  EXPECT_EQ(excel.Outstanding(), 0);
}

}  // namespace
}  // namespace ombrel
