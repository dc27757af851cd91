// The exports STUB_LUAUX_001 .. STUB_LUAUX_050: one implementation under fifty
// names. Their results reach cells through the RTD bridge; until that bridge
// has been set up (g_async_initialized) every call answers #N/A.
#include "addin/luau/async_stubs.h"

#include <exception>
#include <utility>

#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_stub_registry.h"
#include "addin/luau/stub_log.h"
#include "addin/shell/addin_state.h"
#include "addin/shell/xl_value.h"
#include "common/per_thread.h"
#include "common/text_conversion.h"
#include "spdlog/spdlog.h"

namespace ombrel {
namespace {

inline constexpr int kAsyncStubCount = 50;

XLOPER12* RunAsyncStub(const char* stubName, XLValue& slot) noexcept {
  try {
    if (!g_async_initialized.load()) {
      StubLog(spdlog::level::err, "{}: Async not initialized", stubName);
      slot = XLValue::Error(xlerrNA);
      return slot.Oper();
    }
    const WString function = LuauStubRegistry::Instance().Lookup(stubName);
    if (function.empty()) {
      StubLog(spdlog::level::warn, "No function mapped to {}", stubName);
      slot = XLValue::Error(xlerrNA);
      return slot.Oper();
    }
    if (g_luau_engine.load(std::memory_order_acquire) == nullptr) {
      StubLog(spdlog::level::err, "Luau engine not initialized");
      slot = XLValue::Error(xlerrNA);
      return slot.Oper();
    }
    StubLog(spdlog::level::debug, "{} -> {} (async)", stubName, WideToUtf8(function));
    // Asynchronous execution comes with the RTD bridge, which is what sets
    // g_async_initialized; no call gets this far before it exists.
    slot = XLValue::Error(xlerrNA);
  } catch (const std::exception& e) {
    StubLog(spdlog::level::err, "Exception in {}: {}", stubName, e.what());
    slot = XLValue::Error(xlerrValue);
  } catch (...) {
    StubLog(spdlog::level::err, "Unknown exception in {}", stubName);
    slot = XLValue::Error(xlerrValue);
  }
  return slot.Oper();
}

template <int N>
struct AsyncStubName {
  static_assert(N >= 1 && N <= kAsyncStubCount);
  static constexpr char value[] = {'S', 'T', 'U', 'B', '_', 'L', 'U', 'A', 'U', 'X', '_',
                                   static_cast<char>('0' + N / 100), static_cast<char>('0' + N / 10 % 10),
                                   static_cast<char>('0' + N % 10), '\0'};
};

template <int N>
XLOPER12* AsyncStub() noexcept {
  return RunAsyncStub(AsyncStubName<N>::value, PerThread<XLValue, AsyncStubName<N>>());
}

}  // namespace
}  // namespace ombrel

#define OMBREL_DEFINE_ASYNC_STUB(NNN, N)                                 \
  OMBREL_DECLARE_ASYNC_STUB(NNN) {                                       \
    (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7, \
        (void)a8;                                                        \
    return ombrel::AsyncStub<N>();                                       \
  }                                                                      \
  static_assert(sizeof(#NNN) == 4, "stub numbers have three digits");
OMBREL_FOR_EACH_ASYNC_STUB(OMBREL_DEFINE_ASYNC_STUB)
