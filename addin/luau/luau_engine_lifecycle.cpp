/*
 * Replaces and tears down the engine so that the global pointer is moved off an engine before that
 * engine is destroyed. Creation builds, publishes, drops the predecessor and then loads scripts;
 * shutdown withdraws the pointer first.
 */
#include "addin/luau/luau_engine_lifecycle.h"

#include <exception>

#include "addin/shell/excel_call.h"

namespace ombrel {

std::unique_ptr<LuauEngine> g_luau_engine_owner;

bool CreateLuauEngine(const std::shared_ptr<spdlog::logger>& logger, std::unique_ptr<LuauEngine>& owner,
                      platform::ModuleHandle module) {
  logger->info("Creating Luau engine");
  std::unique_ptr<LuauEngine> engine;
  try {
    engine = std::make_unique<LuauEngine>();
  } catch (const std::exception& e) {
    logger->error("Failed to initialize Luau engine");
    logger->debug("Luau engine construction failed: {}", e.what());
    TryCallExcel(xlcMessage, true, OMBREL_W("ombrel failed to load"));
    return false;
  } catch (...) {
    logger->error("Failed to initialize Luau engine");
    TryCallExcel(xlcMessage, true, OMBREL_W("ombrel failed to load"));
    return false;
  }
  // Publish the new engine before the old one goes, so the stubs always find one.
  std::unique_ptr<LuauEngine> previous = std::move(owner);
  owner = std::move(engine);
  SetGlobalLuauEngine(owner.get());
  previous.reset();
  // Failed loading only warns: the engine is already published and stays in use, so the result is
  // still true.
  if (!owner->LoadScriptsFromResources(module)) logger->warn("No Luau scripts loaded from resources");
  return true;
}

void ShutdownLuauEngine(std::unique_ptr<LuauEngine>& owner) {
  if (!owner) return;
  SetGlobalLuauEngine(nullptr);
  // Empties the owner before the destructor runs, so a second call returns at the check above.
  std::unique_ptr<LuauEngine> engine = std::move(owner);
  engine.reset();
}

}  // namespace ombrel
