#pragma once
// The add-in's one engine: built and published at start-up, withdrawn and
// destroyed at close.
#include <memory>

#include "addin/luau/luau_engine.h"
#include "common/platform.h"
#include "spdlog/spdlog.h"

namespace ombrel {

// Owns the engine; the stubs read g_luau_engine instead.
extern std::unique_ptr<LuauEngine> g_luau_engine_owner;

// Builds an engine into `owner` (destroying one held before), publishes it and
// loads the module's scripts. False only when the engine cannot be built: then
// "Failed to initialize Luau engine" is logged, Excel shows "ombrel failed to
// load" and the owner keeps what it held.
bool CreateLuauEngine(const std::shared_ptr<spdlog::logger>& logger, std::unique_ptr<LuauEngine>& owner,
                      platform::ModuleHandle module);

// Withdraws the published engine, then destroys the one in `owner`.
void ShutdownLuauEngine(std::unique_ptr<LuauEngine>& owner);

}  // namespace ombrel
