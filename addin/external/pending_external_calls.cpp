#include "addin/external/pending_external_calls.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "addin/external/zmq_xrpc_client.h"
#include "addin/rtd/async_completion.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/shell/default_log.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

// Whether the cache still waits for the call's result.
bool StillPending(const WString& topic) {
  return RTDCache::Instance().State(topic) == RTDCache::EntryState::Waiting;
}

}  // namespace

PendingExternalCalls& PendingExternalCalls::Instance() {
  // Never destroyed: the cache's listener may tell it of completions until
  // the process ends.
  static PendingExternalCalls* const instance = new PendingExternalCalls();
  return *instance;
}

PendingExternalCalls::PendingExternalCalls() { RTDCache::Instance().ObserveCompletions(&Completed); }

void PendingExternalCalls::Completed(const std::vector<const WString*>& topics) {
  PendingExternalCalls& self = Instance();
  std::lock_guard lock(self.m_mutex);
  if (self.m_calls.empty()) return;
  for (const WString* topic : topics) self.m_calls.erase(*topic);
}

void PendingExternalCalls::Sending(const WString& topic, const WString& process, Request request) {
  std::lock_guard lock(m_mutex);
  m_calls.insert_or_assign(topic, Call{process, WideToUtf8(process), std::move(request)});
  if (m_calls.size() >= m_pruneAt) Prune();
}

std::vector<std::pair<WString, PendingExternalCalls::Call>> PendingExternalCalls::Calls() {
  std::lock_guard lock(m_mutex);
  return {m_calls.begin(), m_calls.end()};
}

void PendingExternalCalls::Prune() {
  // Calls whose results came (or whose cells went) need no end of their own.
  std::vector<const WString*> topics;
  topics.reserve(m_calls.size());
  for (const auto& [topic, call] : m_calls) topics.push_back(&topic);
  const std::vector<bool> waiting = RTDCache::Instance().Waiting(topics);
  size_t i = 0;
  for (auto it = m_calls.begin(); it != m_calls.end(); ++i) {
    it = waiting[i] ? std::next(it) : m_calls.erase(it);
  }
  m_pruneAt = std::max<size_t>(1024, 2 * m_calls.size());
}

void PendingExternalCalls::Fail(const WString& topic, const WString& process) {
  const WString text = OMBREL_W("#ERROR: Process '") + process + OMBREL_W("' not available");
  {
    std::lock_guard lock(m_mutex);
    m_calls.erase(topic);
    m_failed.insert(topic);
  }
  RTDCache::Instance().Set(topic, CacheEntry{text, true});
  SendRTDDirtyComplete(topic);
}

void PendingExternalCalls::FailUnsent(const WString& topic, const WString& process) {
  {
    std::lock_guard lock(m_mutex);
    if (m_calls.erase(topic) == 0 && m_failed.count(topic) != 0) return;  // its dropped socket ended it
  }
  Fail(topic, process);
}

void PendingExternalCalls::FailProcess(const std::string& process) {
  std::vector<std::pair<WString, WString>> lost;
  for (const auto& [topic, call] : Calls()) {
    if (call.processUtf8 == process) lost.emplace_back(topic, call.process);
  }
  if (!lost.empty()) {
    DefaultLog(spdlog::level::warn, "[ExternalRPC] {} call(s) to process '{}' lost with its socket", lost.size(),
               process);
  }
  for (const auto& [topic, name] : lost) {
    if (StillPending(topic)) Fail(topic, name);
  }
}

void PendingExternalCalls::WorkerLost(size_t workersLeft) {
  if (workersLeft == 0) {
    FailAll();
  } else {
    SendAgain(workersLeft);
  }
  std::lock_guard lock(m_mutex);
  Prune();
}

void PendingExternalCalls::SendAgain(size_t workersLeft) {
  // Through each call's own socket, as it went first; the backend deals them
  // out to the workers left.
  size_t again = 0;
  for (const auto& [topic, call] : Calls()) {
    if (!StillPending(topic)) continue;
    switch (ZmqXRpcClient::Instance().Send(call.processUtf8, *call.request)) {
      case ZmqXRpcClient::SendResult::Sent:
        ++again;
        break;
      case ZmqXRpcClient::SendResult::SocketDropped:
        FailProcess(call.processUtf8);
        break;
      case ZmqXRpcClient::SendResult::NotSent:
        Fail(topic, call.process);
        break;
    }
  }
  if (again > 0) {
    DefaultLog(spdlog::level::warn, "[ExternalRPC] {} call(s) in flight sent again to the {} worker(s) left", again,
               workersLeft);
  }
}

void PendingExternalCalls::FailAll() {
  size_t ended = 0;
  for (const auto& [topic, call] : Calls()) {
    if (!StillPending(topic)) continue;
    Fail(topic, call.process);
    ++ended;
  }
  if (ended > 0) DefaultLog(spdlog::level::warn, "[ExternalRPC] {} call(s) in flight ended as not available", ended);
}

bool PendingExternalCalls::TakeFailure(const WString& topic) {
  std::lock_guard lock(m_mutex);
  return m_failed.erase(topic) != 0;
}

size_t PendingExternalCalls::InFlight() {
  std::lock_guard lock(m_mutex);
  return m_calls.size();
}

}  // namespace ombrel
