// The asynchronous stub and its exports STUB_LUAUX_001 .. STUB_LUAUX_050: one
// implementation under fifty names.
#include "addin/luau/async_stubs.h"

#include <exception>
#include <utility>

#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_stub_registry.h"
#include "addin/luau/stub_log.h"
#include "addin/rtd/async_completion.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/rtd/rtd_wrappers.h"
#include "addin/rtd/topic_key.h"
#include "addin/shell/addin_state.h"
#include "common/per_thread.h"
#include "common/text_conversion.h"

namespace ombrel {

const AsyncExecute& EngineExecuteAsync() {
  static const AsyncExecute execute = [](LuauEngine& engine, const std::string& function,
                                         const std::vector<XLValue>& args, const AsyncResultCallback& callback) {
    engine.ExecuteAsync(function, args, callback);
  };
  return execute;
}

XLOPER12* RunAsyncStub(const char* stubName, XLValue& slot, const std::array<const XLOPER12*, 8>& args,
                       const AsyncExecute& execute) noexcept {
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
    LuauEngine* engine = g_luau_engine.load(std::memory_order_acquire);
    if (engine == nullptr) {
      StubLog(spdlog::level::err, "Luau engine not initialized");
      slot = XLValue::Error(xlerrNA);
      return slot.Oper();
    }
    const std::string name = WideToUtf8(function);
    StubLog(spdlog::level::debug, "{} -> {} (async)", stubName, name);
    // Every argument keeps its place in the topic, left-out ones too.
    TopicKey key(function);
    for (const XLOPER12* arg : args) AppendArgKey(key, arg);
    const WString topic = BuildTopic(key);
    const std::optional<CacheEntry> entry = RTDCache::Instance().Get(topic);
    if (!entry || !entry->complete) {
      // The script sees only the arguments present: later ones move up.
      std::vector<XLValue> values;
      for (const XLOPER12* arg : args) {
        if (arg == nullptr || arg->xltype == xltypeMissing) continue;
        values.push_back(XLValue::View(arg));
      }
      execute(*engine, name, values, MakeAsyncResultCallback(topic));
    }
    return InProcessAsyncWrapper(topic);
  } catch (const std::exception& e) {
    StubLog(spdlog::level::err, "Exception in {}: {}", stubName, e.what());
  } catch (...) {
    StubLog(spdlog::level::err, "Unknown exception in {}", stubName);
  }
  try {
    slot = XLValue::Error(xlerrValue);
  } catch (...) {
  }
  return slot.Oper();
}

namespace {

template <int N>
struct AsyncStubName {
  static_assert(N >= 1 && N <= kAsyncStubCount);
  static constexpr char value[] = {'S', 'T', 'U', 'B', '_', 'L', 'U', 'A', 'U', 'X', '_',
                                   static_cast<char>('0' + N / 100), static_cast<char>('0' + N / 10 % 10),
                                   static_cast<char>('0' + N % 10), '\0'};
};

template <int N>
XLOPER12* AsyncStub(const XLOPER12* a1, const XLOPER12* a2, const XLOPER12* a3, const XLOPER12* a4,
                    const XLOPER12* a5, const XLOPER12* a6, const XLOPER12* a7, const XLOPER12* a8) noexcept {
  XLValue* slot;
  try {
    slot = &PerThread<XLValue, AsyncStubName<N>>();
  } catch (...) {
    return nullptr;  // no memory for the slot: Excel shows #NUM!
  }
  return RunAsyncStub(AsyncStubName<N>::value, *slot, {a1, a2, a3, a4, a5, a6, a7, a8});
}

}  // namespace
}  // namespace ombrel

#define OMBREL_DEFINE_ASYNC_STUB(NNN, N)                            \
  OMBREL_DECLARE_ASYNC_STUB(NNN) {                                  \
    return ombrel::AsyncStub<N>(a1, a2, a3, a4, a5, a6, a7, a8);    \
  }                                                                 \
  static_assert(sizeof(#NNN) == 4, "stub numbers have three digits");
OMBREL_FOR_EACH_ASYNC_STUB(OMBREL_DEFINE_ASYNC_STUB)
