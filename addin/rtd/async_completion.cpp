/*
 * Turns the engine's result for one asynchronous call into a cached value and signals the topic
 * through the RTD command client. The callback made here carries copies of topic and key into
 * OnAsyncResult, which converts the result, stores it as complete and only then queues the signal.
 * That order matters: the signal makes Excel calculate the cell again, and the cell must then find
 * the value, not the placeholder. An exception on the way leads to a fallback that tries to
 * complete the topic with an error text.
 */
#include "addin/rtd/async_completion.h"

#include <exception>
#include <utility>

#include "addin/rtd/rtd_cache.h"
#include "addin/rtd/zmq_rtd_client.h"
#include "addin/shell/addin_state.h"
#include "addin/shell/default_log.h"
#include "common/log_preview.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

CellValue ToCell(const XLOPER12& cell) {
  const XLValue view = XLValue::View(&cell);
  if (view.IsNumber() || view.Type() == xltypeInt) return view.AsNumber();
  if (view.IsBool()) return view.AsBool();
  if (view.IsString()) return view.AsWString();
  return WString();
}

// After a failed completion the topic still completes, with #VALUE!.
void CompleteAfterFailure(const WString& topic, const WString& key, const char* what) noexcept {
  // Logging has a try block of its own, so that a failure while converting or formatting the topic
  // cannot keep the store and the signal below from being attempted.
  try {
    if (what != nullptr) {
      DefaultLog(spdlog::level::err, "[RTD] Exception in async callback for '{}': {}", LogPreview(WideToUtf8(topic)),
                 what);
    } else {
      DefaultLog(spdlog::level::err, "[RTD] Unknown exception in async callback for '{}'",
                 LogPreview(WideToUtf8(topic)));
    }
  } catch (...) {
  }
  try {
    RTDCache::Instance().Set(topic, CacheEntry{WString(OMBREL_W("#VALUE!")), true, key});
    SendRTDDirtyComplete(topic);
  } catch (...) {
    DefaultLog(spdlog::level::err, "[RTD] Could not complete topic after a failed completion");
  }
}

}  // namespace

CachedValue ToCachedValue(const XLValue& result) {
  // Every error code gives the same text here. OnAsyncResult takes #N/A out before it converts, so
  // from there only final errors arrive.
  if (result.IsError()) return WString(OMBREL_W("#N/A"));
  if (result.IsNumber() || result.Type() == xltypeInt) return result.AsNumber();
  if (result.IsBool()) return result.AsBool();
  if (result.IsString()) return result.AsWString();
  if (result.IsMulti()) {
    const auto& array = result.Oper()->val.array;
    // Excel has no array without cells.
    if (array.rows <= 0 || array.columns <= 0 || array.lparray == nullptr) return WString(OMBREL_W("#VALUE!"));
    CellGrid grid;
    grid.reserve(static_cast<size_t>(array.rows));
    for (RW r = 0; r < array.rows; ++r) {
      std::vector<CellValue>& row = grid.emplace_back();
      row.reserve(static_cast<size_t>(array.columns));
      for (COL c = 0; c < array.columns; ++c) {
        // Cells lie row by row: in an array of 2 rows and 3 columns, r=1 and c=2 read index 1*3+2
        // = 5. Widening before the multiplication keeps a large product from overflowing a 32-bit
        // integer.
        row.push_back(ToCell(array.lparray[static_cast<size_t>(r) * static_cast<size_t>(array.columns) + c]));
      }
    }
    return grid;
  }
  return WString(OMBREL_W("#VALUE!"));
}

AsyncResultCallback MakeAsyncResultCallback(const WString& topic, const WString& key) {
  // Calls of one key want one result: they share one execution. (Calls of one
  // topic may have different keys.)
  return AsyncResultCallback([topic, key](XLValue result) { OnAsyncResult(topic, key, std::move(result)); }, key);
}

void OnAsyncResult(const WString& topic, const WString& key, XLValue result) noexcept {
  try {
    const std::string utf8 = WideToUtf8(topic);
    const LogPreviewText name = LogPreview(utf8);
    if (result.IsError() && result.ErrorCode() == xlerrNA) {
      // Nothing ran: not final. After a pause Excel calculates the cell
      // again, which starts the call again.
      DefaultLog(spdlog::level::warn, "[RTD] No asynchronous state was free for topic '{}'; it will be tried again",
                 name);
      // The cache is left untouched, so a placeholder stays incomplete and the next calculation
      // does not take it for a result.
      SendRTDDirtyComplete(topic, kTransientRetryDelay);
      return;
    }
    if (result.IsError()) DefaultLog(spdlog::level::warn, "[RTD] Async callback received error for topic '{}'", name);
    CachedValue value = ToCachedValue(result);
    if (result.IsString() && DefaultLogs(spdlog::level::info)) {
      // A string result always converts to the WString alternative, so this get cannot throw. It
      // must come before the value is moved into the cache.
      const WString& text = std::get<WString>(value);
      DefaultLog(spdlog::level::info, "[RTD] Caching string value: '{}' (length={}) for topic '{}'",
                 LogPreview(WideToUtf8(text)), text.size(), name);
    }
    DefaultLog(spdlog::level::info, "[RTD] Setting cache for topic '{}', is_complete=true", name);
    RTDCache::Instance().Set(topic, CacheEntry{std::move(value), true, key});
    DefaultLog(spdlog::level::info, "[RTD] Sending dirty complete for topic '{}'", name);
    SendRTDDirtyComplete(topic);
  } catch (const std::exception& e) {
    // This also covers a throw after the value was stored: the cache lets one complete entry
    // replace another, so "#VALUE!" then takes its place.
    CompleteAfterFailure(topic, key, e.what());
  } catch (...) {
    CompleteAfterFailure(topic, key, nullptr);
  }
}

bool SendRTDDirtyComplete(const WString& topic, std::chrono::milliseconds after) {
  if (!g_async_initialized.load()) {
    DefaultLog(spdlog::level::warn, "[RTD] SendRTDDirtyComplete called but async not initialized");
    return false;
  }
  return ZmqRtdClient::Instance().SendDirtyComplete(WideToUtf8(topic), after);
}

}  // namespace ombrel
