#pragma once
// Asynchronous calls that want one result share one execution. A call whose
// callback carries a share key (AsyncResultCallback::ShareKey) leads while it
// is under way; later calls under the same key join it instead of running the
// function again, and each gets its own copy of the leader's result.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "addin/rtd/async_result_callback.h"
#include "addin/shell/xl_value.h"
#include "common/wide_text.h"

namespace ombrel {

class SharedCalls {
 public:
  // True when a call under the callback's key is under way: the callback has
  // joined it. False for a callback without a key, and when no call under its
  // key is under way: the caller's call now leads, and its result must reach
  // Deliver (or, when it never starts, Withdraw).
  bool Join(const AsyncResultCallback& callback);
  // Calls every callback that joined the leader with a copy of `result`, and
  // the leader's `callback` with `result`; the key is free again before any
  // of them runs, so a later call leads a new execution.
  // Exceptions out of the callbacks are logged, never passed on.
  void Deliver(AsyncResultCallback callback, XLValue result, const std::string& functionName);
  // The leader under `key` never started: the callbacks that joined it get
  // #N/A (nothing ran), and the key is free again.
  void Withdraw(const WString& key, const std::string& functionName);
  // Keys with a call under way.
  size_t Leading();

 private:
  std::vector<AsyncResultCallback> Release(const WString& key);

  std::mutex m_mutex;
  std::map<WString, std::vector<AsyncResultCallback>> m_joined;  // key -> the callbacks that joined its leader
};

}  // namespace ombrel
