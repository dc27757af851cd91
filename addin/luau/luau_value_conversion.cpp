/*
 * Converts Luau values to Excel values and back. LuaValueToXLValue handles scalars itself and
 * first tries a table as a pure number grid; when an element is not numeric, LuaTableToXLValue
 * builds a grid of mixed cells instead. Both take the shape from the table's first element and
 * check it against the limits before reading the cells. In the other direction PushXLValue
 * recurses through arrays and resolves references through Excel. The conversions pop what they
 * push, apart from the one value PushXLValue leaves.
 */
#include "addin/luau/luau_value_conversion.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "addin/shell/excel_call.h"
#include "common/text_conversion.h"
#include "lua.h"

namespace ombrel {
namespace {

// UTF-16 text of a Luau string, ending at its first NUL byte.
WString CellText(lua_State* L, int index) {
  size_t length = 0;
  const char* bytes = lua_tolstring(L, index, &length);
  std::string_view text(bytes, length);
  return Utf8ToWide(text.substr(0, text.find('\0')));
}

void EnsureStack(lua_State* L, int slots) {
  if (!lua_checkstack(L, slots)) throw std::runtime_error("Luau stack cannot grow");
}

// Array size in Excel's terms; a flat table counts as a single row.
struct TableShape {
  int rows = 0;
  int columns = 0;
  bool twoDimensional = false;
};

// Whether an array of this shape may be made.
bool Fits(const TableShape& shape) {
  // Widened to 64 bits because the product of the two limits, 1048576 * 16384, does not fit into
  // 32. The cell budget of 4194304 allows four full columns of 1048576 rows, but not five.
  const std::int64_t rows = shape.rows;
  const std::int64_t columns = shape.columns;
  return rows <= kMaxResultRows && columns <= kMaxResultColumns && rows * columns <= kMaxResultCells;
}

// Shape of the table at absolute index `t` with length `n` > 0.
TableShape ShapeOf(lua_State* L, int t, int n) {
  // The first element decides: {1, 2, 3} gives 1 x 3, while {{1, 2}, {3, 4}, {5, 6}} gives 3 x 2.
  // The first row's length holds for the whole array, so extra cells in later rows are not read.
  TableShape shape;
  lua_rawgeti(L, t, 1);
  shape.twoDimensional = lua_istable(L, -1);
  shape.rows = shape.twoDimensional ? n : 1;
  shape.columns = shape.twoDimensional ? lua_objlen(L, -1) : n;
  lua_pop(L, 1);
  return shape;
}

// The numeric attempt: every element a number or a numeric string. The grid
// grows with the rows read, so an attempt that fails early allocates little.
bool ReadNumberGrid(lua_State* L, int t, const TableShape& shape, std::vector<std::vector<double>>& grid) {
  const auto columns = static_cast<size_t>(shape.columns);
  grid.clear();
  grid.reserve(static_cast<size_t>(shape.rows));
  if (!shape.twoDimensional) {
    std::vector<double>& cells = grid.emplace_back();
    cells.reserve(columns);
    for (int c = 1; c <= shape.columns; ++c) {
      lua_rawgeti(L, t, c);
      // True for numeric strings too, so "12" is read as 12. A nil is not a number, so a row
      // shorter than the first one ends the attempt.
      const bool numeric = lua_isnumber(L, -1) != 0;
      if (numeric) cells.push_back(lua_tonumber(L, -1));
      lua_pop(L, 1);
      if (!numeric) return false;
    }
    return true;
  }
  for (int r = 1; r <= shape.rows; ++r) {
    lua_rawgeti(L, t, r);
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      return false;
    }
    // An absolute index, because the cells pushed below would shift a relative one.
    const int row = lua_absindex(L, -1);
    std::vector<double>& cells = grid.emplace_back();
    cells.reserve(columns);
    for (int c = 1; c <= shape.columns; ++c) {
      lua_rawgeti(L, row, c);
      const bool numeric = lua_isnumber(L, -1) != 0;
      if (numeric) cells.push_back(lua_tonumber(L, -1));
      lua_pop(L, 1);
      if (!numeric) {
        // The cell is already popped; this removes the row table, so a failed attempt also leaves
        // the stack balanced.
        lua_pop(L, 1);
        return false;
      }
    }
    lua_pop(L, 1);
  }
  return true;
}

// Numeric strings become numbers here as well, in line with the numeric attempt. Nil, nested
// tables, functions and other types become empty text, which keeps the array rectangular.
CellValue CellFromElement(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TBOOLEAN: return CellValue(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER: return CellValue(lua_tonumber(L, index));
    case LUA_TSTRING:
      if (lua_isnumber(L, index)) return CellValue(lua_tonumber(L, index));
      return CellValue(CellText(L, index));
    default: return CellValue(WString());
  }
}

}  // namespace

XLValue LuaValueToXLValue(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TBOOLEAN: return XLValue(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER: {
      const double d = lua_tonumber(L, index);
      // Whole numbers within 32 bits go out as integers: 3.0 becomes the integer 3, while
      // 2147483648.0 and 2.5 stay doubles. NaN fails the first comparison and stays a double too.
      if (std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0) return XLValue(static_cast<int>(d));
      return XLValue(d);
    }
    // A string on its own remains text even when it looks like a number, unlike a string inside a
    // table.
    case LUA_TSTRING: {
      size_t length = 0;
      const char* bytes = lua_tolstring(L, index, &length);
      return XLValue::FromUtf8(std::string(bytes, length));
    }
    case LUA_TTABLE: {
      EnsureStack(L, 3);
      const int t = lua_absindex(L, index);
      const int n = lua_objlen(L, t);
      // The length counts the array part, so a table with named fields alone ends here like an
      // empty one.
      if (n <= 0) return XLValue();
      const TableShape shape = ShapeOf(L, t, n);
      if (!Fits(shape)) return XLValue::Error(xlerrValue);
      std::vector<std::vector<double>> grid;
      if (ReadNumberGrid(L, t, shape, grid)) return XLValue::FromNumberGrid(grid);
      return LuaTableToXLValue(L, t);
    }
    default: return XLValue();
  }
}

XLValue LuaTableToXLValue(lua_State* L, int index) {
  // Non-tables go back to LuaValueToXLValue, which calls this function for tables alone, so the
  // two cannot call each other endlessly.
  if (!lua_istable(L, index)) return LuaValueToXLValue(L, index);
  EnsureStack(L, 3);
  const int t = lua_absindex(L, index);
  const int n = lua_objlen(L, t);
  if (n <= 0) return XLValue();
  const TableShape shape = ShapeOf(L, t, n);
  if (!Fits(shape)) return XLValue::Error(xlerrValue);
  CellGrid grid(static_cast<size_t>(shape.rows));
  if (!shape.twoDimensional) {
    grid[0].reserve(static_cast<size_t>(shape.columns));
    for (int c = 1; c <= shape.columns; ++c) {
      lua_rawgeti(L, t, c);
      grid[0].push_back(CellFromElement(L, -1));
      lua_pop(L, 1);
    }
    return XLValue::FromCellGrid(grid);
  }
  for (int r = 1; r <= shape.rows; ++r) {
    auto& cells = grid[static_cast<size_t>(r - 1)];
    cells.reserve(static_cast<size_t>(shape.columns));
    lua_rawgeti(L, t, r);
    if (!lua_istable(L, -1)) {
      // An element that is not a table still takes up a full row of empty texts: {{1, 2}, 5}
      // becomes 1, 2 above two empty cells.
      cells.assign(static_cast<size_t>(shape.columns), CellValue(WString()));
    } else {
      const int row = lua_absindex(L, -1);
      for (int c = 1; c <= shape.columns; ++c) {
        lua_rawgeti(L, row, c);
        cells.push_back(CellFromElement(L, -1));
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
  }
  return XLValue::FromCellGrid(grid);
}

void PushXLValue(const XLValue& value, lua_State* L) {
  // Runs at each level of recursion, so nested arrays reserve their own slots.
  EnsureStack(L, 4);
  switch (value.Type()) {
    case xltypeNum: lua_pushnumber(L, value.Oper()->val.num); return;
    case xltypeInt: lua_pushnumber(L, static_cast<double>(value.Oper()->val.w)); return;
    case xltypeStr: {
      const std::string text = value.AsString();
      lua_pushlstring(L, text.data(), text.size());
      return;
    }
    case xltypeBool: lua_pushboolean(L, value.Oper()->val.xbool != 0); return;
    // An error becomes a table, which scripts can tell apart from a plain number; #N/A arrives as
    // {error = 42}.
    case xltypeErr:
      lua_createtable(L, 0, 1);
      lua_pushnumber(L, value.Oper()->val.err);
      lua_setfield(L, -2, "error");
      return;
    case xltypeMulti: {
      const XLOPER12& array = *value.Oper();
      const int rows = array.val.array.rows > 0 ? array.val.array.rows : 0;
      const int columns = array.val.array.columns > 0 ? array.val.array.columns : 0;
      lua_createtable(L, rows, 0);
      for (int r = 0; r < rows; ++r) {
        lua_createtable(L, columns, 0);
        for (int c = 0; c < columns; ++c) {
          // Excel stores the cells row by row: in a 2 x 3 array, r = 1 and c = 2 select cell 5,
          // which lands at [2][3] in Luau. The factors are widened before the multiplication so
          // that it is not done in int.
          const XLOPER12* cell = &array.val.array.lparray[static_cast<size_t>(r) * static_cast<size_t>(columns) +
                                                          static_cast<size_t>(c)];
          PushXLValue(XLValue::View(cell), L);
          lua_rawseti(L, -2, c + 1);
        }
        lua_rawseti(L, -2, r + 1);
      }
      return;
    }
    case xltypeRef:
    case xltypeSRef: {
      const ExcelResult coerced = TryCallExcel(xlCoerce, value);
      // Only these value types are passed on, so a coercion that yields another reference cannot
      // recurse. An error value, like a failed call, gives nil. `coerced` stays alive until the
      // view of it has been pushed.
      switch (coerced.Type()) {
        case xltypeNum:
        case xltypeStr:
        case xltypeBool:
        case xltypeMulti: PushXLValue(coerced.View(), L); return;
        default: lua_pushnil(L); return;
      }
    }
    default: lua_pushnil(L); return;
  }
}

}  // namespace ombrel
