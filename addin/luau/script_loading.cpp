// The start-up loader: caches the scripts, installs `require`, runs every
// script's top-level code in every state and sandboxes the states.
#include <string>

#include "addin/luau/lua_execution_logger.h"
#include "addin/luau/lua_stack_guard.h"
#include "addin/luau/luau_engine_core.h"
#include "addin/luau/luau_script.h"
#include "addin/luau/script_metadata.h"
#include "addin/luau/lua_error_text.h"
#include "lua.h"
#include "lualib.h"
#include "nlohmann/json.hpp"

namespace ombrel {
// One bad script does not stop the others: the loop goes on and the result turns false. The cache
// is filled before `require` is installed and before the first script runs, so a script's place in
// the list does not decide whether it is cached by then.
bool LuauEngine::Core::LoadScripts(const std::vector<LuauScript>& scripts) {
  auto log = GetLuaExecutionLogger();
  if (scripts.empty()) {
    log->warn("No Luau scripts found in resources");
    return false;
  }
  log->info("Found {} Luau script(s) in resources", scripts.size());
  bool result = true;

  for (const LuauScript& script : scripts) {
    std::vector<MetadataEntry> entries;
    try {
      // Parsed before anything is cached, so a script whose metadata is not valid JSON stays out
      // of the cache and runs in no state.
      entries = CollectMetadataEntries(script.metadata);
    } catch (const nlohmann::json::exception& e) {
      log->error("Failed to parse metadata JSON for script '{}': {}", script.name, e.what());
      result = false;
      continue;
    }
    CachedScript cached;
    // A script without bytecode is still cached, with an empty buffer; the load step then reports
    // it as a failure.
    if (script.bytecode != nullptr) cached.bytecode.assign(script.bytecode, script.bytecode + script.bytecode_size);
    cached.metadata_entries = std::move(entries);
    cached.name = script.name;
    m_scriptCache.push_back(std::move(cached));
  }
  log->info("Cached {} script(s) for state reloading", m_scriptCache.size());

  log->info("Setting up custom require() in all states");
  InstallRequireInPool(m_syncStates, "sync");
  InstallRequireInPool(m_asyncStates, "async");

  log->info("Loading scripts into all states");
  // The loads below get pointers into the cached scripts, so the cache must not grow while this
  // loop runs.
  for (const CachedScript& script : m_scriptCache) {
    const bool hasEntries = !script.metadata_entries.empty();
    if (!LoadScriptIntoAllStates(script.bytecode.data(), script.bytecode.size(),
                                 hasEntries ? script.metadata_entries.data() : nullptr,
                                 hasEntries ? script.metadata_entries.size() : 0, script.name)) {
      log->error("Failed to load script '{}' from resources", script.name);
      result = false;
    }
  }

  log->info("Sandboxing all states");
  for (bool async : {false, true}) {
    // Comes after every script has run, because the sandbox makes the globals and library tables
    // read-only and top-level code could no longer define globals.
    for (StateEntry& entry : Pool(async)) luaL_sandbox(entry.state);
  }
  // Taken only now, when `ombrel` can no longer be changed, so the reference stays on the table
  // that the calls are to use.
  for (StateEntry& entry : m_syncStates) RememberFunctionsTable(entry);
  log->info("Setup complete: {} scripts loaded and sandboxed", m_scriptCache.size());
  return result;
}

bool LuauEngine::Core::LoadScriptIntoAllStates(const char* bytecode, size_t size, const MetadataEntry* entries,
                                               size_t entryCount, const std::string& name) {
  // Open to ExcelFunction (and switched by `require`) until the script has run everywhere.
  struct LoadingScope {
    Core& core;
    LoadingScope(Core& c, const MetadataEntry* e, size_t n) : core(c) {
      // The metadata is in place before the flag opens, and the destructor closes the flag before
      // it clears the metadata, so an open flag goes with the current script's entries.
      core.SetCurrentMetadata(e, n);
      core.m_loadingScripts.store(true, std::memory_order_release);
    }
    ~LoadingScope() {
      core.m_loadingScripts.store(false, std::memory_order_release);
      core.SetCurrentMetadata(nullptr, 0);
    }
  } scope(*this, entries, entryCount);

  if (entries != nullptr && entryCount > 0) {
    GetLuaExecutionLogger()->info(
        "Loading Luau file '{}' with {} function metadata entries into {} Luau states ({} sync, {} async)", name,
        entryCount, m_syncStates.size() + m_asyncStates.size(), m_syncStates.size(), m_asyncStates.size());
  }
  bool success = true;
  LoadRequest request{name, bytecode, size, success};
  // The asynchronous pool gets the script even when a synchronous state refused it; one failure
  // anywhere makes the whole load count as failed.
  LoadBytecodeIntoPool(request, m_syncStates, "sync");
  LoadBytecodeIntoPool(request, m_asyncStates, "async");
  return success;
}

void LuauEngine::Core::LoadBytecodeIntoPool(LoadRequest& request, StatePool& pool, const char* kind) {
  auto log = GetLuaExecutionLogger();
  for (size_t i = 0; i < pool.size(); ++i) {
    lua_State* L = pool[i].state;
    // One guard per round, as each state has its own stack: it also clears the error value that a
    // failed load or run leaves there when `continue` ends the round.
    LuaStackGuard guard(L);
    // Checked inside the loop, so an empty script is reported for each state: with 2 synchronous
    // and 3 asynchronous states, five error lines.
    if (request.size == 0 || request.bytecode == nullptr) {
      log->error("Unable to load bytecode into {} state {}: {}", kind, i, "empty bytecode");
      request.success = false;
      continue;
    }
    // The script's name becomes the chunk name that Luau shows in error texts, and the final 0
    // gives the code the state's own globals. On failure the message is left on the stack for
    // TopErrorText.
    if (luau_load(L, request.name.c_str(), request.bytecode, request.size, 0) != 0) {
      log->error("Unable to load bytecode into {} state {}: {}", kind, i, TopErrorText(L));
      request.success = false;
      continue;
    }
    // Runs the top-level code protected, so an error ends the script in this state only. What it
    // had set up before the error stays, so states can differ after a partial failure.
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
      log->error("Unable to run bytecode in {} state {}: {}", kind, i, TopErrorText(L));
      request.success = false;
      continue;
    }
    log->debug("Loaded script '{}' into {} state {}", request.name, kind, i);
  }
}

}  // namespace ombrel
