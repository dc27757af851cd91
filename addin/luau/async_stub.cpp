// The asynchronous stub's logic (see async_stub.h).
#include "addin/luau/async_stub.h"

#include <utility>

#include "addin/luau/luau_engine.h"
#include "addin/luau/luau_stub_registry.h"
#include "addin/luau/stub_engine.h"
#include "addin/rtd/async_completion.h"
#include "addin/rtd/call_topic.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/rtd/rtd_wrappers.h"
#include "addin/rtd/topic_key.h"
#include "addin/shell/addin_state.h"
#include "addin/shell/default_log.h"
#include "addin/shell/stub_frame.h"
#include "common/text_conversion.h"

namespace ombrel {

// Built on first use and then shared by reference, so calls that take RunAsyncStub's default
// argument construct no new std::function.
const AsyncExecute& EngineExecuteAsync() {
  static const AsyncExecute execute = [](LuauEngine& engine, const std::string& function,
                                         const std::vector<XLValue>& args, const AsyncResultCallback& callback) {
    engine.ExecuteAsync(function, args, callback);
  };
  return execute;
}

XLOPER12* RunAsyncStub(const char* stubName, XLValue& slot, const StubArguments& args,
                       const AsyncExecute& execute) noexcept {
  return RunStubFrame(stubName, slot, [&] {
    if (!g_async_initialized.load()) {
      DefaultLog(spdlog::level::err, "{}: Async not initialized", stubName);
      return AnswerInSlot(slot, XLValue::Error(xlerrNA));
    }
    const WString function = LuauStubRegistry::Instance().Lookup(stubName);
    LuauEngine* engine = EngineForStub(stubName, !function.empty());
    if (engine == nullptr) return AnswerInSlot(slot, XLValue::Error(xlerrNA));
    const std::string name = WideToUtf8(function);
    DefaultLog(spdlog::level::debug, "{} -> {} (async)", stubName, name);
    // Every argument keeps its place in the topic, left-out ones too.
    TopicKey key(function);
    for (const XLOPER12* arg : args) AppendArgKey(key, arg);
    const std::optional<CallTopic> call = FindCallTopic(RTDCache::Instance(), key);
    if (!call) return AnswerInSlot(slot, XLValue::Error(xlerrValue));
    const WString& topic = call->topic;
    if (!call->entry || !call->entry->complete) {
      // The script sees only the arguments present: later ones move up.
      std::vector<XLValue> values;
      for (const XLOPER12* arg : args) {
        if (arg == nullptr || arg->xltype == xltypeMissing) continue;
        values.push_back(XLValue::View(arg));
      }
      execute(*engine, name, values, MakeAsyncResultCallback(topic, key.key));
    }
    return InProcessAsyncWrapper(topic, key.key);
  });
}

}  // namespace ombrel
