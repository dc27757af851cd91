#pragma once
// Restores a Luau stack to the height it had when the guard was made, on every
// way out of the scope: return, Luau error or C++ exception.
#include "lua.h"

namespace ombrel {

class LuaStackGuard {
 public:
  explicit LuaStackGuard(lua_State* L) : m_state(L), m_top(lua_gettop(L)) {}
  ~LuaStackGuard() { lua_settop(m_state, m_top); }
  LuaStackGuard(const LuaStackGuard&) = delete;
  LuaStackGuard& operator=(const LuaStackGuard&) = delete;

 private:
  lua_State* m_state;
  int m_top;
};

}  // namespace ombrel
