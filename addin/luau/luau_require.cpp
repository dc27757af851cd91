// The script cache in each state's registry and the global `require`.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/luau_engine_core.h"
#include "addin/luau/ombrel_namespace.h"
#include "addin/luau/lua_error_text.h"
#include "lua.h"
#include "lualib.h"

namespace ombrel {
namespace {

// Registry key under which InstallRequireInPool leaves a state's script table and Require looks it
// up.
constexpr const char* kCacheKey = "__ombrel_cached_scripts";

// While the loader runs scripts, a required script declares its functions with
// its own metadata entries; the caller's are back afterwards.
class MetadataSwitch {
 public:
  // Whether scripts are being loaded is read once and kept, so the destructor restores exactly
  // when the constructor replaced something.
  MetadataSwitch(LuauEngine::Core& engine, const std::string& name)
      : m_engine(engine), m_active(engine.IsLoadingScripts()) {
    if (!m_active) return;
    m_entries = engine.CurrentMetadata();
    m_count = engine.CurrentMetadataCount();
    const CachedScript* script = engine.FindCachedScript(name);
    if (script != nullptr && !script->metadata_entries.empty()) {
      engine.SetCurrentMetadata(script->metadata_entries.data(), script->metadata_entries.size());
    } else {
      // A script without entries gets none at all; otherwise its functions could pick up
      // parameters from the caller's metadata.
      engine.SetCurrentMetadata(nullptr, 0);
    }
  }
  ~MetadataSwitch() {
    if (m_active) m_engine.SetCurrentMetadata(m_entries, m_count);
  }
  MetadataSwitch(const MetadataSwitch&) = delete;
  MetadataSwitch& operator=(const MetadataSwitch&) = delete;

 private:
  LuauEngine::Core& m_engine;
  bool m_active;
  const MetadataEntry* m_entries = nullptr;
  size_t m_count = 0;
};

// Pushes package.loaded when both are tables; returns whether it did.
bool PushPackageLoaded(lua_State* L) {
  // The lookup pushes a value whatever its type, so the failure paths pop one value here and two
  // after the second lookup.
  if (lua_getfield(L, LUA_GLOBALSINDEX, "package") != LUA_TTABLE) {
    lua_pop(L, 1);
    return false;
  }
  if (lua_getfield(L, -1, "loaded") != LUA_TTABLE) {
    lua_pop(L, 2);
    return false;
  }
  lua_remove(L, -2);
  return true;
}

// Returns the result kept in package.loaded, or else loads the cached bytecode, runs it and stores
// its result there. Without a package.loaded table nothing is stored, and the script runs again on
// the next require. The same holds for a script that returns nothing, since its result is nil.
int Require(lua_State* L) {
  size_t nameLength = 0;
  const char* nameText = luaL_checklstring(L, 1, &nameLength);
  const std::string name(nameText, nameLength);
  LuauEngine::Core* engine = EngineFromRegistry(L);
  if (engine == nullptr) luaL_error(L, "require: engine not found in registry");

  if (PushPackageLoaded(L)) {
    lua_pushlstring(L, name.data(), name.size());
    lua_gettable(L, -2);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 2);
  }

  lua_getfield(L, LUA_REGISTRYINDEX, kCacheKey);
  if (!lua_istable(L, -1)) luaL_error(L, "require: module '%s' not found (no cached scripts available)", nameText);
  lua_pushlstring(L, name.data(), name.size());
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) luaL_error(L, "require: module '%s' not found", nameText);
  if (!lua_istable(L, -1)) luaL_error(L, "require: invalid module data for '%s'", nameText);
  // Slot 1 holds the bytecode address and slot 2 its size, as InstallRequireInPool wrote them.
  lua_rawgeti(L, -1, 1);
  const char* bytecode = static_cast<const char*>(lua_tolightuserdata(L, -1));
  lua_rawgeti(L, -2, 2);
  const double count = lua_tonumber(L, -1);
  // Only a positive, representable count becomes a size.
  const size_t size = (count >= 1.0 && count < 18446744073709551616.0) ? static_cast<size_t>(std::trunc(count)) : 0;
  // Drops the size, the address, the module table and the cache table.
  lua_pop(L, 4);
  if (bytecode == nullptr || size == 0) luaL_error(L, "require: invalid bytecode for module '%s'", nameText);

  if (luau_load(L, name.c_str(), bytecode, size, 0) != 0) {
    luaL_error(L, "require: failed to load module '%s': %s", nameText, TopErrorText(L));
  }
  int status;
  {
    // The inner scope ends before the status is examined. As lua_pcall reports an error by its
    // status, the caller's metadata is back before luaL_error leaves the function.
    MetadataSwitch metadata(*engine, name);
    status = lua_pcall(L, 0, 1, 0);
  }
  if (status != LUA_OK) luaL_error(L, "require: failed to execute module '%s': %s", nameText, TopErrorText(L));

  if (PushPackageLoaded(L)) {
    lua_pushlstring(L, name.data(), name.size());
    // Below the name lie package.loaded and then the module's result, so -3 is the result; the
    // copy is stored and the original stays on the stack to be returned.
    lua_pushvalue(L, -3);
    lua_settable(L, -3);
    lua_pop(L, 1);
  }
  return 1;
}

}  // namespace

// Gives each state in the pool a table from script name to {address, size}. The bytecode is not
// copied: the addresses point into m_scriptCache, whose scripts must stay unchanged and in place
// for as long as these states can call require.
void LuauEngine::Core::InstallRequireInPool(StatePool& pool, const char* /*kind*/) {
  for (StateEntry& entry : pool) {
    lua_State* L = entry.state;
    lua_createtable(L, 0, 0);
    for (CachedScript& script : m_scriptCache) {
      lua_createtable(L, 0, 0);
      lua_pushlightuserdata(L, script.bytecode.data());
      lua_rawseti(L, -2, 1);
      lua_pushnumber(L, static_cast<double>(script.bytecode.size()));
      lua_rawseti(L, -2, 2);
      lua_setfield(L, -2, script.name.c_str());
    }
    lua_setfield(L, LUA_REGISTRYINDEX, kCacheKey);
    lua_pushcclosurek(L, &Require, "require", 0, nullptr);
    lua_setfield(L, LUA_GLOBALSINDEX, "require");
    GetLuaExecutionLogger()->debug("Setup custom require() with {} cached modules", m_scriptCache.size());
  }
}

}  // namespace ombrel
