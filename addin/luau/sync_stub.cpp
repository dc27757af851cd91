#include "addin/luau/sync_stub.h"

#include <string>
#include <vector>

#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_stub_registry.h"
#include "addin/luau/stub_engine.h"
#include "addin/shell/default_log.h"
#include "addin/shell/stub_frame.h"
#include "common/text_conversion.h"
#include "spdlog/spdlog.h"

namespace ombrel {

XLOPER12* RunSyncStub(const std::string& stubName, SyncStubThreadState& state,
                      const StubArguments& args) noexcept {
  XLValue& slot = state.slot;
  const auto forget = [&state]() noexcept {
    state.args.clear();
    state.generation = 0;
  };
  return RunStubFrame(stubName, slot, [&] {
    // The registry changes only while the add-in opens; between changes the
    // binding this thread read last is still the binding.
    LuauStubRegistry& registry = LuauStubRegistry::Instance();
    const std::uint64_t generation = registry.Generation();
    if (state.generation != generation) {
      state.function = WideToUtf8(registry.Lookup(stubName));
      state.generation = generation;
    }
    LuauEngine* engine = EngineForStub(stubName, !state.function.empty());
    if (engine == nullptr) return AnswerInSlot(slot, XLValue::Error(xlerrNA));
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
    // A table such as {{}} becomes an array without cells, which Excel has no
    // form for.
    if (slot.IsMulti() && (slot.Rows() <= 0 || slot.Cols() <= 0)) slot = XLValue::Error(xlerrValue);
    return slot.Oper();
  }, forget);
}

}  // namespace ombrel
