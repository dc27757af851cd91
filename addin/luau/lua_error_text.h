#pragma once
#include "lua.h"

namespace ombrel {

// The error message on top of the stack, or "unknown error" when it is not text.
inline const char* TopErrorText(lua_State* L) {
  const char* text = lua_isstring(L, -1) ? lua_tostring(L, -1) : nullptr;
  return text != nullptr ? text : "unknown error";
}

}  // namespace ombrel
