/*
 * Tests the stub's binding before the engine pointer, so an unbound stub is logged as unmapped
 * even while there is no engine.
 */
#include "addin/luau/stub_engine.h"

#include <atomic>

#include "addin/luau/luau_engine.h"
#include "addin/shell/default_log.h"

namespace ombrel {

LuauEngine* EngineForStub(std::string_view stubName, bool bound) noexcept {
  if (!bound) {
    DefaultLog(spdlog::level::warn, "No function mapped to {}", stubName);
    return nullptr;
  }
  LuauEngine* engine = g_luau_engine.load(std::memory_order_acquire);
  if (engine == nullptr) DefaultLog(spdlog::level::err, "Luau engine not initialized");
  return engine;
}

}  // namespace ombrel
