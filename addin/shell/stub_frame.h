#pragma once
// The frame around a worksheet stub's work: no exception leaves a stub; one is
// logged against the stub and its cell gets #VALUE!.
#include <exception>
#include <string_view>
#include <utility>

#include "addin/shell/default_log.h"
#include "addin/shell/xl_value.h"

namespace ombrel {

// The stub's own answer: `value` in the stub's slot.
inline XLOPER12* AnswerInSlot(XLValue& slot, XLValue value) {
  slot = std::move(value);
  return slot.Oper();
}

// Runs `work`, which returns what Excel gets. After an exception,
// `forget` (which must not throw) drops what the stub kept of the call.
template <typename Work, typename Forget>
XLOPER12* RunStubFrame(std::string_view stubName, XLValue& slot, Work&& work, Forget&& forget) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    DefaultLog(spdlog::level::err, "Exception in {}: {}", stubName, e.what());
  } catch (...) {
    DefaultLog(spdlog::level::err, "Unknown exception in {}", stubName);
  }
  forget();
  try {
    slot = XLValue::Error(xlerrValue);
  } catch (...) {
  }
  return slot.Oper();
}

template <typename Work>
XLOPER12* RunStubFrame(std::string_view stubName, XLValue& slot, Work&& work) noexcept {
  return RunStubFrame(stubName, slot, std::forward<Work>(work), [] {});
}

}  // namespace ombrel
