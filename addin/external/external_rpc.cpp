#include "addin/external/external_rpc.h"

#include <exception>
#include <memory>
#include <optional>

#include "addin/external/external_request.h"
#include "addin/external/pending_external_calls.h"
#include "addin/external/zmq_xrpc_client.h"
#include "addin/rtd/call_topic.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/rtd/rtd_wrappers.h"
#include "addin/rtd/topic_key.h"
#include "addin/shell/addin_state.h"
#include "addin/shell/default_log.h"
#include "addin/shell/xl_value.h"
#include "common/log_preview.h"
#include "common/per_thread.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

// An empty tag that gives this file its own per-thread XLValue slot.
struct ExternalRpcSlot {};

// Excel reads the result after the function has returned, so it must not live in a local. The
// pointer holds until the same thread's next Answer, which overwrites the slot.
XLOPER12* Answer(XLValue value) {
  XLValue& slot = PerThread<XLValue, ExternalRpcSlot>();
  slot = std::move(value);
  return slot.Oper();
}

// A complete value as the cell sees it. A failure to send or deliver is shown
// this once and forgotten, so the next calculation tries again.
XLOPER12* AnswerComplete(const WString& topic, const CachedValue& value) {
  if (value.index() == 3) {
    DefaultLog(spdlog::level::debug, "[ExternalRPC] Returning cached Matrix with {} rows",
               std::get<CellGrid>(value).size());
  }
  XLOPER12* result = Answer(CachedValueToExcel(value));
  if (DefaultLogs(spdlog::level::debug)) {
    DefaultLog(spdlog::level::debug, "[ExternalRPC] Returning cached value for {} (complete=true)",
               LogPreview(WideToUtf8(topic)));
  }
  if (PendingExternalCalls::Instance().TakeFailure(topic)) RTDCache::Instance().Remove(topic);
  return result;
}

}  // namespace

XLOPER12* ExternalRPCWrapper(const WString& function, const WString& process, std::span<const XLOPER12* const> args) {
  if (!g_async_initialized.load()) {
    DefaultLog(spdlog::level::err, "[ExternalRPC] ExternalRPCWrapper called but async not initialized");
    return Answer(XLValue::Error(xlerrNA));
  }
  TopicKey key(function);
  for (const XLOPER12* arg : args) AppendArgKey(key, arg);
  RTDCache& cache = RTDCache::Instance();
  // A new call's placeholder goes in with the look at the cache, before the
  // request, so a quick result is never overwritten by it. It carries the
  // call's key text: the topic is this call's.
  const CachedValue waiting{WString(OMBREL_W("#N/A"))};
  std::optional<CallTopic> call = FindCallTopic(cache, key, &waiting);
  if (!call) return Answer(XLValue::Error(xlerrValue));
  const WString& topic = call->topic;
  const std::optional<CacheEntry>& entry = call->entry;
  if (entry && entry->complete) return AnswerComplete(topic, entry->value);
  if (entry) {
    cache.NoteRenewedWhilePending(topic);
    return TarvelloWrapper(topic, key.key);
  }

  std::optional<std::vector<std::string>> frames;
  try {
    frames = BuildExternalRequest(function, topic, args);
  } catch (...) {
    cache.Remove(topic);
    throw;
  }
  if (!frames) {
    cache.Remove(topic);
    DefaultLog(spdlog::level::err, "[ExternalRPC] Call of {} not sent: an argument cannot be carried",
               WideToUtf8(function));
    return Answer(XLValue::Error(xlerrValue));
  }
  PendingExternalCalls& pending = PendingExternalCalls::Instance();
  if (pending.Resume(topic, *frames)) {
    // The entry went (a clear, or Excel let go of the topic) while the
    // request was out: the new placeholder waits for that request's result.
    if (DefaultLogs(spdlog::level::debug)) {
      DefaultLog(spdlog::level::debug, "[ExternalRPC] {} waits for its request already in flight",
                 LogPreview(WideToUtf8(topic)));
    }
    return TarvelloSubscription(topic);
  }
  try {
    const auto request = std::make_shared<const std::vector<std::string>>(std::move(*frames));
    pending.Sending(topic, process, request);
    XLOPER12* result = TarvelloSubscription(topic);
    if (SendExternalRPC(topic, function, process, *request)) return result;
  } catch (...) {
    // The placeholder must not wait for a request that never went.
    try {
      pending.FailUnsent(topic, process);
    } catch (...) {
    }
    throw;
  }
  DefaultLog(spdlog::level::err, "Failed to send external RPC request for {}", WideToUtf8(function));
  pending.FailUnsent(topic, process);
  return Answer(XLValue::Error(xlerrNA));
}

bool SendExternalRPC(const WString& topic, const WString& function, const WString& process,
                     const std::vector<std::string>& frames) {
  try {
    const std::string name = WideToUtf8(process);
    if (DefaultLogs(spdlog::level::debug)) {
      DefaultLog(spdlog::level::debug, "[ExternalRPC] topic='{}', function='{}', process='{}'",
                 LogPreview(WideToUtf8(topic)), LogPreview(WideToUtf8(function)), name.empty() ? "default" : name);
      DefaultLog(spdlog::level::debug, "[ExternalRPC] Sending header: '{}'", LogPreview(frames.front()));
    }
    const ZmqXRpcClient::SendResult sent = ZmqXRpcClient::Instance().Send(name, frames);
    if (sent == ZmqXRpcClient::SendResult::SocketDropped) PendingExternalCalls::Instance().FailProcess(name);
    if (sent == ZmqXRpcClient::SendResult::Sent) return true;
    if (name.empty()) {
      DefaultLog(spdlog::level::err, "[ExternalRPC] Failed to send to default process - server may not be running");
    } else {
      DefaultLog(spdlog::level::err, "[ExternalRPC] Failed to send to process '{}' - server may not be running", name);
    }
  } catch (const std::exception& e) {
    DefaultLog(spdlog::level::err, "[ExternalRPC] Exception: {}", e.what());
  }
  return false;
}

}  // namespace ombrel
