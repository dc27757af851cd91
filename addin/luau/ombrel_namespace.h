#pragma once
// The global table `ombrel` (ExcelFunction, fn, GetRegisteredFunctions,
// version, _funcs) and the registry entry "LuauEngine" of one state.
#include "addin/luau/luau_engine.h"

struct lua_State;

namespace ombrel {

void SetupOmbrelNamespace(LuauEngine::Core& engine, lua_State* L);

// The engine that set the state up, from the registry; null when absent.
LuauEngine::Core* EngineFromRegistry(lua_State* L);

}  // namespace ombrel
