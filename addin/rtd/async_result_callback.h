#pragma once
// What the engine calls, exactly once per asynchronous call, with the call's
// result. The RTD bridge makes one per topic (async_completion.h).
//
// The result tells the bridge what to do with the topic:
// - #N/A: the call got no asynchronous Luau state (the pool gave none back
//   for a long while, or the engine stopped). Nothing ran, so nothing is
//   final: the bridge caches nothing and marks the topic dirty, which makes
//   Excel calculate the cell again and so start the call again.
// - #VALUE!: the script failed; any other value: the function's result. Both
//   are the call's final value, cached as complete.
// The callback may block its caller only briefly and never throws.
//
// A callback may carry a share key (the bridge's: its topic). Calls whose
// callbacks carry the same key want the same result, so while one of them
// runs the engine runs no other: they wait for its result.
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "addin/shell/xl_value.h"
#include "common/wide_text.h"

namespace ombrel {

class AsyncResultCallback {
 public:
  using Function = std::function<void(XLValue)>;

  AsyncResultCallback() = default;
  AsyncResultCallback(std::nullptr_t) {}
  // Any callable taking the result; no share key.
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, AsyncResultCallback> &&
                                                    std::is_invocable_v<F&, XLValue>>>
  AsyncResultCallback(F function) : m_function(std::move(function)) {}
  AsyncResultCallback(Function function, WString shareKey)
      : m_function(std::move(function)), m_shareKey(std::move(shareKey)) {}

  void operator()(XLValue result) const { m_function(std::move(result)); }
  explicit operator bool() const { return static_cast<bool>(m_function); }
  // Empty: the call shares with no other.
  const WString& ShareKey() const { return m_shareKey; }

 private:
  Function m_function;
  WString m_shareKey;
};

}  // namespace ombrel
