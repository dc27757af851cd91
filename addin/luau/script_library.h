#pragma once
// The host library every state offers its scripts: `log`, `sleep` and `http`.
#include <cstdint>
#include <string>

struct lua_State;

namespace ombrel {

// Takes `setfenv` and `getfenv` out of the state's globals.
void RemoveEnvironmentFunctions(lua_State* L);

// Installs the table `log` with trace, debug, info, warn, error and critical.
void InstallLogLibrary(lua_State* L);

// Installs the global `sleep`, the table `http` with `get` and `post`, and for
// an asynchronous state the table `async`.
void InstallScriptLibrary(lua_State* L, bool async);

// Pushes the result table of an HTTP exchange: `status` and `body` when a
// response arrived (`ok`), else `status` and `error`. Returns 1.
int PushHttpResult(lua_State* L, bool ok, std::uint32_t status, const std::string& body, const std::string& error);

}  // namespace ombrel
