#pragma once
#include <string>

#include "lua.h"

namespace ombrel {

// The error message on top of the stack, or "unknown error" when it is not text.
inline const char* TopErrorText(lua_State* L) {
  const char* text = lua_isstring(L, -1) ? lua_tostring(L, -1) : nullptr;
  return text != nullptr ? text : "unknown error";
}

// The text of a failed call's error value: a string, a number as text, else
// "unknown".
inline std::string ErrorValueText(lua_State* L, int index) {
  const int type = lua_type(L, index);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return "unknown";
  size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  return std::string(text, length);
}

}  // namespace ombrel
