#include "addin/external/external_stub.h"

#include <exception>

#include "addin/external/external_rpc.h"
#include "addin/external/external_stub_registry.h"
#include "addin/shell/default_log.h"

namespace ombrel {

XLOPER12* RunExternalStub(const char* stubName, XLValue& slot, const StubArguments& args) noexcept {
  try {
    const ExternalBinding binding = ExternalStubRegistry::Instance().Lookup(stubName);
    if (binding.function.empty()) {
      slot = XLValue::Error(xlerrNA);
      return slot.Oper();
    }
    std::array<const XLOPER12*, kStubArguments> kept{};
    size_t count = 0;
    for (const XLOPER12* arg : args) {
      // The type as passed: a nil (empty cell) stays, a left-out one goes.
      if (arg != nullptr && arg->xltype != xltypeMissing) kept[count++] = arg;
    }
    return ExternalRPCWrapper(binding.function, binding.process, std::span<const XLOPER12* const>(kept.data(), count));
  } catch (const std::exception& e) {
    DefaultLog(spdlog::level::err, "Exception in {}: {}", stubName, e.what());
  } catch (...) {
    DefaultLog(spdlog::level::err, "Unknown exception in {}", stubName);
  }
  try {
    slot = XLValue::Error(xlerrValue);
  } catch (...) {
  }
  return slot.Oper();
}

}  // namespace ombrel
