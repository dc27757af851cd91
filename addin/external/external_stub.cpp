/*
 * Looks up what a stub's name is bound to, packs the arguments that were given, and passes them to
 * the RPC wrapper, all inside the stub frame.
 */
#include "addin/external/external_stub.h"

#include <array>
#include <span>

#include "addin/external/external_rpc.h"
#include "addin/external/external_stub_registry.h"
#include "addin/shell/stub_frame.h"

namespace ombrel {

XLOPER12* RunExternalStub(const char* stubName, XLValue& slot, const StubArguments& args) noexcept {
  return RunStubFrame(stubName, slot, [&] {
    const ExternalBinding binding = ExternalStubRegistry::Instance().Lookup(stubName);
    if (binding.function.empty()) return AnswerInSlot(slot, XLValue::Error(xlerrNA));
    std::array<const XLOPER12*, kStubArguments> kept{};
    size_t count = 0;
    for (const XLOPER12* arg : args) {
      // The type as passed: a nil (empty cell) stays, a left-out one goes.
      if (arg != nullptr && arg->xltype != xltypeMissing) kept[count++] = arg;
    }
    // The span ends at `count`, so for the arguments 5, left out, 7 the wrapper gets two pointers,
    // with 7 in second place.
    return ExternalRPCWrapper(binding.function, binding.process, std::span<const XLOPER12* const>(kept.data(), count));
  });
}

}  // namespace ombrel
