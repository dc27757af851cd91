/*
 * Gives a Luau state the global `ombrel` table through which scripts declare Excel functions.
 * SetupOmbrelNamespace stores the engine's address in the registry, and the C functions called
 * from scripts fetch it from there, so it must run before scripts use them. A declaration is split
 * in two: the Luau function goes into the state's own `_funcs` table, and its description goes
 * into the engine's function store. GetRegisteredFunctions turns that store back into Luau tables.
 */
#include "addin/luau/ombrel_namespace.h"

#include <string>
#include <vector>

#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/luau_engine_core.h"
#include "addin/luau/script_metadata.h"
#include "addin/shell/version.h"
#include "lua.h"
#include "lualib.h"

namespace ombrel {
namespace {

// SetupOmbrelNamespace writes the engine's address under this key and EngineFromRegistry reads it
// back.
constexpr const char* kEngineKey = "LuauEngine";

// A string or a number (as its text) at `index`; false for any other value.
bool ReadText(lua_State* L, int index, std::string& out) {
  // Checked first because lua_tolstring gives null for other types. For a number it also turns the
  // stack slot into a string; ReadTextField passes a fetched copy, so the script's table keeps its
  // number.
  const int type = lua_type(L, index);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return false;
  size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  out.assign(text, length);
  return true;
}

// Reads field `key` of the table at `table` as text into `out` when it is text.
bool ReadTextField(lua_State* L, int table, const char* key, std::string& out) {
  lua_getfield(L, table, key);
  // When the field is missing or not text, `out` keeps what it held, which is how optional fields
  // retain their defaults.
  const bool ok = ReadText(L, -1, out);
  lua_pop(L, 1);
  return ok;
}

// Appends the entries of the `parameters` list in order. An element that is not a table is skipped
// without a placeholder, so {{name="a"}, 5, {name="b"}} yields two parameters, a and b.
void ReadParameters(lua_State* L, int config, std::vector<FunctionParameter>& parameters) {
  lua_getfield(L, config, "parameters");
  if (lua_istable(L, -1)) {
    const int list = lua_absindex(L, -1);
    const int n = lua_objlen(L, list);
    for (int i = 1; i <= n; ++i) {
      lua_rawgeti(L, list, i);
      if (lua_istable(L, -1)) {
        const int element = lua_absindex(L, -1);
        FunctionParameter parameter;
        ReadTextField(L, element, "name", parameter.name);
        ReadTextField(L, element, "type", parameter.type);
        ReadTextField(L, element, "description", parameter.description);
        parameters.push_back(std::move(parameter));
      }
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
}

// Fills in parameters the script did not list, from the metadata entries current at this moment;
// require switches those while scripts load. Parameters given in the config table take precedence,
// as the function then returns at once.
void CompleteFromMetadata(const LuauEngine::Core& engine, FunctionConfig& config) {
  const MetadataEntry* entries = engine.CurrentMetadata();
  const size_t count = engine.CurrentMetadataCount();
  if (!config.parameters.empty() || entries == nullptr || count == 0) return;
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].config_name != config.name) continue;
    if (entries[i].metadata_json) ApplyScriptMetadata(*entries[i].metadata_json, config.name, config);
    // The first entry with the function's name decides, even when it carries no JSON.
    break;
  }
  if (config.parameters.empty()) return;
  auto log = GetLuaExecutionLogger();
  log->debug("Auto-populated {} parameters for function '{}' from AST metadata", config.parameters.size(),
             config.name);
  for (const FunctionParameter& parameter : config.parameters) {
    log->debug("  - Parameter: '{}' (type: {})", parameter.name, parameter.type);
  }
}

// Checks the arguments, completes the config and then records both halves. A missing `name` raises
// an error before anything is stored; the other fields are optional.
int ExcelFunction(lua_State* L) {
  LuauEngine::Core* engine = EngineFromRegistry(L);
  if (engine == nullptr) luaL_error(L, "LuauEngine not found in registry");
  if (lua_gettop(L) != 2) luaL_error(L, "ExcelFunction expects 2 arguments: config table and function");
  if (!lua_istable(L, 1)) luaL_error(L, "First argument must be a config table");
  if (!lua_isfunction(L, 2)) luaL_error(L, "Second argument must be a function");
  FunctionConfig config;
  if (!ReadTextField(L, 1, "name", config.name)) luaL_error(L, "Config must have a 'name' field");
  ReadTextField(L, 1, "description", config.description);
  ReadTextField(L, 1, "category", config.category);
  ReadTextField(L, 1, "execution_type", config.execution_type);
  ReadParameters(L, 1, config.parameters);
  // Has to come before Store, so that the stored config includes the parameters taken from the
  // metadata.
  CompleteFromMetadata(*engine, config);

  lua_getfield(L, LUA_GLOBALSINDEX, "ombrel");
  lua_getfield(L, -1, "_funcs");
  lua_pushlstring(L, config.name.data(), config.name.size());
  lua_pushvalue(L, 2);
  // The stack holds ombrel, _funcs, the name and the function, so -3 is _funcs. Declaring the same
  // name again replaces the function in this state.
  lua_settable(L, -3);
  lua_pop(L, 2);

  engine->Functions().Store(config);
  GetLuaExecutionLogger()->debug("Registered Excel function: {}", config.name);
  return 0;
}

void PushText(lua_State* L, const std::string& text) { lua_pushlstring(L, text.data(), text.size()); }

int GetRegisteredFunctions(lua_State* L) {
  LuauEngine::Core* engine = EngineFromRegistry(L);
  if (engine == nullptr) luaL_error(L, "LuauEngine not found in registry");
  // Copied under the lock, turned into tables after it.
  std::vector<FunctionConfig> configs;
  // Creating tables can raise a Luau error, for instance when memory runs out, and that should not
  // happen while the store is locked.
  engine->Functions().ForEach([&configs](const FunctionConfig& config) { configs.push_back(config); });
  lua_createtable(L, static_cast<int>(configs.size()), 0);
  int index = 0;
  for (const FunctionConfig& config : configs) {
    lua_createtable(L, 0, 5);
    PushText(L, config.name);
    lua_setfield(L, -2, "name");
    PushText(L, config.description);
    lua_setfield(L, -2, "description");
    PushText(L, config.category);
    lua_setfield(L, -2, "category");
    PushText(L, config.help_topic);
    lua_setfield(L, -2, "help_topic");
    lua_createtable(L, static_cast<int>(config.parameters.size()), 0);
    int p = 0;
    for (const FunctionParameter& parameter : config.parameters) {
      lua_createtable(L, 0, 3);
      PushText(L, parameter.name);
      lua_setfield(L, -2, "name");
      PushText(L, parameter.type);
      lua_setfield(L, -2, "type");
      PushText(L, parameter.description);
      lua_setfield(L, -2, "description");
      // Raising the index before its use makes the list start at 1, as Luau's length operator
      // expects.
      lua_rawseti(L, -2, ++p);
    }
    lua_setfield(L, -2, "parameters");
    lua_rawseti(L, -2, ++index);
  }
  return 1;
}

}  // namespace

LuauEngine::Core* EngineFromRegistry(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kEngineKey);
  // Tag 0 must match the one used in SetupOmbrelNamespace. A missing or different value gives
  // null, which callers have to check.
  void* engine = lua_tolightuserdatatagged(L, -1, 0);
  lua_pop(L, 1);
  return static_cast<LuauEngine::Core*>(engine);
}

void SetupOmbrelNamespace(LuauEngine::Core& engine, lua_State* L) {
  lua_createtable(L, 0, 5);
  // The state holds a plain address and does not own the engine, so the engine must outlive the
  // use of these functions. Storing it pops just the address, and the new table is on top again
  // for the fields that follow.
  lua_pushlightuserdatatagged(L, &engine, 0);
  lua_setfield(L, LUA_REGISTRYINDEX, kEngineKey);
  lua_createtable(L, 0, 0);
  lua_setfield(L, -2, "_funcs");
  lua_pushcclosurek(L, &ExcelFunction, "ExcelFunction", 0, nullptr);
  lua_setfield(L, -2, "ExcelFunction");
  // `fn` is a second name for the same C function; the text given here is its debug name.
  lua_pushcclosurek(L, &ExcelFunction, "fn", 0, nullptr);
  lua_setfield(L, -2, "fn");
  lua_pushcclosurek(L, &GetRegisteredFunctions, "GetRegisteredFunctions", 0, nullptr);
  lua_setfield(L, -2, "GetRegisteredFunctions");
  lua_pushstring(L, kAddinVersion);
  lua_setfield(L, -2, "version");
  // Publishing the finished table also pops it, which leaves the stack as it was on entry.
  lua_setfield(L, LUA_GLOBALSINDEX, "ombrel");
  GetLuaExecutionLogger()->debug("Setup ombrel namespace for state");
}

}  // namespace ombrel
