#include "addin/luau/sync_stub.h"

#include <exception>
#include <string>
#include <vector>

#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_stub_registry.h"
#include "addin/shell/default_log.h"
#include "common/text_conversion.h"
#include "spdlog/spdlog.h"

namespace ombrel {

XLOPER12* RunSyncStub(const std::string& stubName, SyncStubThreadState& state,
                      const StubArguments& args) noexcept {
  XLValue& slot = state.slot;
  try {
    // The registry changes only while the add-in opens; between changes the
    // binding this thread read last is still the binding.
    LuauStubRegistry& registry = LuauStubRegistry::Instance();
    const std::uint64_t generation = registry.Generation();
    if (state.generation != generation) {
      state.function = WideToUtf8(registry.Lookup(stubName));
      state.generation = generation;
    }
    if (state.function.empty()) {
      DefaultLog(spdlog::level::warn, "No function mapped to {}", stubName);
      slot = XLValue::Error(xlerrNA);
      return slot.Oper();
    }
    LuauEngine* engine = g_luau_engine.load(std::memory_order_acquire);
    if (engine == nullptr) {
      DefaultLog(spdlog::level::err, "Luau engine not initialized");
      slot = XLValue::Error(xlerrNA);
      return slot.Oper();
    }
    DefaultLog(spdlog::level::debug, "{} -> {}", stubName, state.function);
    std::vector<XLValue>& values = state.args;
    values.clear();
    for (const XLOPER12* arg : args) {
      // Left-out arguments leave no gap: later ones move up.
      if (arg == nullptr || arg->xltype == xltypeMissing) continue;
      values.push_back(XLValue::View(arg));
    }
    slot = engine->ExecuteSync(state.function, values);
    values.clear();
  } catch (const std::exception& e) {
    state.args.clear();
    state.generation = 0;
    DefaultLog(spdlog::level::err, "Exception in {}: {}", stubName, e.what());
    slot = XLValue::Error(xlerrValue);
  } catch (...) {
    state.args.clear();
    state.generation = 0;
    DefaultLog(spdlog::level::err, "Unknown exception in {}", stubName);
    slot = XLValue::Error(xlerrValue);
  }
  return slot.Oper();
}

}  // namespace ombrel
