#pragma once
// The host library every state offers its scripts: `log`, `sleep` and `http`.
struct lua_State;

namespace ombrel {

// Installs the table `log` with trace, debug, info, warn, error and critical.
void InstallLogLibrary(lua_State* L);

// Installs the global `sleep` and the table `http` with `get` and `post`.
void InstallScriptLibrary(lua_State* L, bool async);

}  // namespace ombrel
