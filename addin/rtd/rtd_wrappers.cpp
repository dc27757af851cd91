/*
 * Turns a topic into the value a worksheet call returns. A wrapper first looks the topic up in
 * RTDCache; a complete entry of the same key is converted and returned, and anything else leads to
 * an xlfRtd subscription whose current value is returned instead. Either way the result is moved
 * into a per-thread slot, because Excel receives a pointer that must outlive the call.
 */
#include "addin/rtd/rtd_wrappers.h"

#include <optional>
#include <variant>

#include "addin/rtd/rtd_cache.h"
#include "addin/shell/addin_state.h"
#include "addin/shell/default_log.h"
#include "addin/shell/excel_call.h"
#include "common/log_preview.h"
#include "common/per_thread.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

// Empty tags that only select a PerThread slot, so one wrapper's result does not overwrite the
// other's on the same thread.
struct InProcessSlot {};
struct TarvelloSlot {};

enum class Wrapper { InProcess, Tarvello };

// The pointer must come from the slot, not from `value`, which ends with this call.
XLOPER12* Answer(XLValue& slot, XLValue value) {
  slot = std::move(value);
  return slot.Oper();
}

// Excel's value of the topic's subscription, or #VALUE! when it failed.
XLOPER12* Subscribe(XLValue& slot, const WString& topic, Wrapper wrapper) {
  RTDCache& cache = RTDCache::Instance();
  if (wrapper == Wrapper::InProcess) cache.LogInitState();
  std::optional<XLValue> subscribed = SubscribeRtd(topic);
  if (wrapper == Wrapper::Tarvello) cache.LogInitState();
  if (!subscribed) {
    if (wrapper == Wrapper::InProcess) {
      DefaultLog(spdlog::level::err, "[RTD] Failed to create in-process async RTD subscription for '{}'",
                 LogPreview(WideToUtf8(topic)));
    }
    return Answer(slot, XLValue::Error(xlerrValue));
  }
  if (wrapper == Wrapper::InProcess) {
    DefaultLog(spdlog::level::debug, "[RTD] Created in-process async RTD subscription for '{}'",
               LogPreview(WideToUtf8(topic)));
  }
  return Answer(slot, std::move(*subscribed));
}

template <typename Slot>
XLOPER12* WrapTopic(const WString& topic, const WString& key, Wrapper wrapper) {
  const char* name = wrapper == Wrapper::InProcess ? "InProcessAsyncWrapper" : "TarvelloWrapper";
  XLValue& slot = PerThread<XLValue, Slot>();
  // Without the services the cell shows #N/A, which tells this case from the #VALUE! of a failed
  // subscription.
  if (!g_async_initialized.load()) {
    DefaultLog(spdlog::level::err, "[RTD] {} called but async not initialized", name);
    return Answer(slot, XLValue::Error(xlerrNA));
  }
  RTDCache& cache = RTDCache::Instance();
  const std::optional<CacheEntry> entry = cache.Get(topic);
  if (DefaultLogs(spdlog::level::debug)) {
    DefaultLog(spdlog::level::debug, "[RTD] {} called for '{}', cached={}, complete={}", name,
               LogPreview(WideToUtf8(topic)), entry.has_value(), entry && entry->complete);
  }
  // A topic carries only a hash of the key, so two calls can meet in one entry; the key comparison
  // keeps another call's result out of this cell.
  if (entry && entry->complete && entry->BelongsTo(key)) {
    DefaultLog(spdlog::level::debug, "[RTD] {}: '{}' completed, returning cached value ({})", name,
               LogPreview(WideToUtf8(topic)), LogPreview(DescribeCachedValue(entry->value)));
    return Answer(slot, CachedValueToExcel(entry->value));
  }
  return Subscribe(slot, topic, wrapper);
}

}  // namespace

XLValue CachedValueToExcel(const CachedValue& value) {
  // The case numbers are the positions of the variant's alternatives and must change with their
  // order, or std::get throws.
  switch (value.index()) {
    case 0: return XLValue(std::get<double>(value));
    case 1: return XLValue(std::get<bool>(value));
    case 2: {
      const WString& text = std::get<WString>(value);
      const int code = ErrorLiteralCode(text);
      // Zero is a real code, that of #NULL!, so only a negative one means ordinary text.
      return code >= 0 ? XLValue::Error(code) : XLValue(text);
    }
    case 3: {
      const CellGrid& grid = std::get<CellGrid>(value);
      // Excel has no array without cells.
      if (grid.empty() || grid.front().empty()) return XLValue::Error(xlerrValue);
      return XLValue::FromCellGrid(grid);
    }
    default:
      DefaultLog(spdlog::level::err, "[RTD] cached value has unknown variant type");
      return XLValue::Error(xlerrValue);
  }
}

std::optional<XLValue> SubscribeRtd(const WString& topic) {
  // Texts of any length up to Excel's limit: XLValue makes counted strings.
  const ExcelResult result = TryCallExcel(xlfRtd, kRtdProgIdW, Missing{}, topic);
  if (!result.Ok()) return std::nullopt;
  // Copied while `result` still holds Excel's value, so that the caller owns what it gets.
  return XLValue::Copy(&result.Oper());
}

XLOPER12* InProcessAsyncWrapper(const WString& topic, const WString& key) {
  return WrapTopic<InProcessSlot>(topic, key, Wrapper::InProcess);
}

XLOPER12* TarvelloWrapper(const WString& topic, const WString& key) {
  return WrapTopic<TarvelloSlot>(topic, key, Wrapper::Tarvello);
}

// Shares TarvelloWrapper's slot, so each of the two invalidates the other's last result on this
// thread; g_async_initialized is not tested here.
XLOPER12* TarvelloSubscription(const WString& topic) {
  return Subscribe(PerThread<XLValue, TarvelloSlot>(), topic, Wrapper::Tarvello);
}

}  // namespace ombrel
