#include "addin/external/pending_external_calls.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "addin/external/zmq_xrpc_client.h"
#include "addin/rtd/async_completion.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/shell/default_log.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

constexpr size_t kHeaderStart = 5;  // after "CALL|"

// Whether the cache still waits for the call's result.
bool StillPending(const WString& topic) {
  return RTDCache::Instance().State(topic) == RTDCache::EntryState::Waiting;
}

// The function a request names: its header is "CALL|<function>|<topic>|<count>".
std::string FunctionOf(const std::vector<std::string>& request, const WString& topic) {
  const std::string& header = request.front();
  const size_t at = header.rfind("|" + WideToUtf8(topic) + "|");
  return at == std::string::npos || at < kHeaderStart ? header : header.substr(kHeaderStart, at - kHeaderStart);
}

// One warning per function: "Call of f <what>" or "3 calls of f <what>".
void WarnPerFunction(const std::map<std::string, size_t>& calls, const std::string& what) {
  for (const auto& [function, count] : calls) {
    if (count == 1) {
      DefaultLog(spdlog::level::warn, "[ExternalRPC] Call of {} {}", function, what);
    } else {
      DefaultLog(spdlog::level::warn, "[ExternalRPC] {} calls of {} {}", count, function, what);
    }
  }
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

bool PendingExternalCalls::Resume(const WString& topic, const std::vector<std::string>& request) {
  std::lock_guard lock(m_mutex);
  const auto it = m_calls.find(topic);
  if (it == m_calls.end() || it->second.resumed || *it->second.request != request) return false;
  it->second.resumed = true;
  return true;
}

void PendingExternalCalls::Sending(const WString& topic, const WString& process, Request request) {
  std::lock_guard lock(m_mutex);
  m_calls.insert_or_assign(topic, Call{process, WideToUtf8(process), std::move(request)});
  if (m_calls.size() >= m_pruneAt) Prune();
}

std::vector<PendingExternalCalls::Record> PendingExternalCalls::Calls() {
  std::lock_guard lock(m_mutex);
  return {m_calls.begin(), m_calls.end()};
}

void PendingExternalCalls::Prune() {
  // Calls whose results came, or whose entries went, need no end of their
  // own; a call whose entry went and that comes back after this sends anew.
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
    // Recorded before the cache entry and the notice to Excel, so a cell that recalculates because
    // of them already finds the failure to take.
    m_failed.insert(topic);
  }
  RTDCache::Instance().Set(topic, CacheEntry{text, true});
  SendRTDDirtyComplete(topic);
}

bool PendingExternalCalls::FailRecord(const WString& topic, const Call& call) {
  {
    std::lock_guard lock(m_mutex);
    const auto it = m_calls.find(topic);
    if (it == m_calls.end() || it->second.request != call.request) return false;  // completed, or sent anew
  }
  Fail(topic, call.process);
  return true;
}

void PendingExternalCalls::Forget(const WString& topic, const Call& call) {
  // No cell waits for the call: a later one sends anew.
  std::lock_guard lock(m_mutex);
  if (const auto it = m_calls.find(topic); it != m_calls.end() && it->second.request == call.request) m_calls.erase(it);
}

void PendingExternalCalls::FailUnsent(const WString& topic, const WString& process) {
  {
    std::lock_guard lock(m_mutex);
    if (m_calls.erase(topic) == 0 && m_failed.count(topic) != 0) return;  // its dropped socket ended it
  }
  Fail(topic, process);
}

void PendingExternalCalls::FailProcess(const std::string& process) {
  std::vector<Record> lost;
  for (Record& record : Calls()) {
    if (record.second.processUtf8 == process) lost.push_back(std::move(record));
  }
  if (!lost.empty()) {
    DefaultLog(spdlog::level::warn, "[ExternalRPC] {} call(s) to process '{}' lost with its socket", lost.size(),
               process);
  }
  for (const auto& [topic, call] : lost) {
    if (StillPending(topic)) {
      FailRecord(topic, call);
    } else {
      Forget(topic, call);
    }
  }
}

void PendingExternalCalls::WorkerLost(size_t workersLeft) {
  size_t again = 0;
  std::map<std::string, size_t> notAgain;
  for (const auto& [topic, call] : Calls()) {
    bool send = false;
    {
      std::lock_guard lock(m_mutex);
      const auto it = m_calls.find(topic);
      if (it == m_calls.end() || it->second.request != call.request) continue;  // completed, or sent anew
      if (!StillPending(topic)) {
        // Its cell let go of it: whatever the worker held, a later call sends anew.
        m_calls.erase(it);
        continue;
      }
      send = !it->second.lostOnce;
      it->second.lostOnce = true;
    }
    if (!send) {
      if (FailRecord(topic, call)) ++notAgain[FunctionOf(*call.request, topic)];
      continue;
    }
    switch (ZmqXRpcClient::Instance().Send(call.processUtf8, *call.request)) {
      case ZmqXRpcClient::SendResult::Sent:
        ++again;
        break;
      case ZmqXRpcClient::SendResult::SocketDropped:
        FailProcess(call.processUtf8);
        break;
      case ZmqXRpcClient::SendResult::NotSent:
        FailRecord(topic, call);
        break;
    }
  }
  WarnPerFunction(notAgain, "lost with a second worker: not sent again");
  if (again > 0 && workersLeft > 0) {
    DefaultLog(spdlog::level::warn, "[ExternalRPC] {} call(s) in flight sent again to the {} worker(s) left", again,
               workersLeft);
  } else if (again > 0) {
    DefaultLog(spdlog::level::warn, "[ExternalRPC] {} call(s) in flight sent again, to wait at the broker for a worker",
               again);
  }
  std::lock_guard lock(m_mutex);
  Prune();
}

void PendingExternalCalls::Unserved(const std::vector<std::string>& headers, std::chrono::milliseconds waited) {
  if (headers.empty()) return;
  const std::unordered_set<std::string> named(headers.begin(), headers.end());
  std::map<std::string, size_t> failed;
  for (const auto& [topic, call] : Calls()) {
    if (named.count(call.request->front()) == 0) continue;
    if (!StillPending(topic)) {
      Forget(topic, call);
    } else if (FailRecord(topic, call)) {
      ++failed[FunctionOf(*call.request, topic)];
    }
  }
  WarnPerFunction(failed, "not sent: no worker connected to the broker within " +
                              std::to_string((waited.count() + 999) / 1000) + " s");
}

bool PendingExternalCalls::TakeFailure(const WString& topic) {
  std::lock_guard lock(m_mutex);
  // The erase tests and forgets in one step: it gives 1 the first time and 0 after that.
  return m_failed.erase(topic) != 0;
}

size_t PendingExternalCalls::InFlight() {
  std::lock_guard lock(m_mutex);
  return m_calls.size();
}

}  // namespace ombrel
