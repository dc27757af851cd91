#pragma once
// Conversion between Luau values and XLValue. An Excel array is a Luau table of
// row tables indexed from 1; an Excel error is a table whose field `error`
// holds the code.
#include <cstdint>

#include "addin/shell/addin_limits.h"
#include "addin/shell/xl_value.h"

struct lua_State;

namespace ombrel {

// The largest array a table may become: Excel's grid, and a cell budget.
// A table whose shape exceeds either gives #VALUE!, before anything is
// allocated for it.
inline constexpr std::int64_t kMaxResultRows = 1048576;
inline constexpr std::int64_t kMaxResultColumns = 16384;
inline constexpr std::int64_t kMaxResultCells = kMaxArrayCells;

// The value at `index`, owning; the stack is left as it was.
XLValue LuaValueToXLValue(lua_State* L, int index);

// A table that is not all numbers as an array of mixed cells; any other value
// as LuaValueToXLValue gives it.
XLValue LuaTableToXLValue(lua_State* L, int index);

// Pushes exactly one value. A reference is coerced through Excel (nil when that
// fails). Throws std::runtime_error when the stack cannot grow.
void PushXLValue(const XLValue& value, lua_State* L);

}  // namespace ombrel
