/*
 * Remembers sent requests by topic and ends the lost ones with an error text in the RTD cache. The
 * cache decides whether a call is still open; the map here may lag behind it and is trimmed as it
 * grows. FailProcess and FailAll collect the affected calls under the mutex, release it, and end
 * them one by one through Fail.
 */
#include "addin/external/pending_external_calls.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "addin/rtd/async_completion.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/shell/default_log.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

// Whether the cache still waits for the call's result.
bool StillPending(const WString& topic) {
  const std::optional<CacheEntry> entry = RTDCache::Instance().Get(topic);
  return entry && !entry->complete;
}

}  // namespace

PendingExternalCalls& PendingExternalCalls::Instance() {
  static PendingExternalCalls instance;
  return instance;
}

void PendingExternalCalls::Sent(const WString& topic, const WString& process) {
  std::lock_guard lock(m_mutex);
  m_calls.insert_or_assign(topic, Call{process, WideToUtf8(process)});
  if (m_calls.size() >= m_pruneAt) Prune();
}

void PendingExternalCalls::Prune() {
  // Calls whose results came (or whose cells went) need no end of their own.
  for (auto it = m_calls.begin(); it != m_calls.end();) {
    it = StillPending(it->first) ? std::next(it) : m_calls.erase(it);
  }
  // Twice the survivors keeps the scans rare: 1500 calls left put the next scan at 3000 entries,
  // while 100 left keep it at 1024.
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

void PendingExternalCalls::FailUnsent(const WString& topic, const WString& process) { Fail(topic, process); }

void PendingExternalCalls::FailProcess(const std::string& process) {
  std::vector<std::pair<WString, WString>> lost;
  {
    // Fail locks this same non-recursive mutex, so calling it inside the loop would deadlock; it
    // would also erase from the map being walked.
    std::lock_guard lock(m_mutex);
    for (const auto& [topic, call] : m_calls) {
      if (call.processUtf8 == process) lost.emplace_back(topic, call.process);
    }
  }
  if (!lost.empty()) {
    DefaultLog(spdlog::level::warn, "[ExternalRPC] {} call(s) to process '{}' lost with its socket", lost.size(),
               process);
  }
  for (const auto& [topic, name] : lost) {
    // A call may have its result already and merely await pruning; it is passed over.
    if (StillPending(topic)) Fail(topic, name);
  }
}

void PendingExternalCalls::FailAll() {
  std::vector<std::pair<WString, WString>> lost;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [topic, call] : m_calls) lost.emplace_back(topic, call.process);
  }
  size_t ended = 0;
  for (const auto& [topic, name] : lost) {
    if (!StillPending(topic)) continue;
    Fail(topic, name);
    ++ended;
  }
  if (ended > 0) DefaultLog(spdlog::level::warn, "[ExternalRPC] {} call(s) in flight ended as not available", ended);
  std::lock_guard lock(m_mutex);
  Prune();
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
