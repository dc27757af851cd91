/*
 * Holds the topic results that worksheet calls and the listener thread share, and starts and stops
 * that thread. Lookups take m_cacheLock shared and changes take it exclusively; log text is built
 * outside the lock where possible. In-process results go through Store, which decides whether a
 * new entry may replace the old one, while GetOrPlace claims a topic for a new call. A set
 * m_listener means that a listener is running: Initialize sets it last, and Shutdown or
 * ReleaseForUnload moves it out first.
 */
#include "addin/rtd/rtd_cache.h"

#include <exception>
#include <mutex>
#include <string>

#include "addin/rtd/broadcast_listener.h"
#include "addin/shell/addin_state.h"
#include "addin/shell/default_log.h"
#include "addin/shell/excel_call.h"
#include "common/log_preview.h"
#include "common/rtd_endpoints.h"
#include "common/text_conversion.h"
#include "spdlog/details/os.h"

namespace ombrel {
namespace {

// Only the address counts: it lies inside this module and so tells PinModule which module to keep
// loaded.
int ModuleAnchor;

std::string ThreadIdText() { return std::to_string(spdlog::details::os::thread_id()); }

}  // namespace

RTDCache& RTDCache::Instance() {
  static RTDCache instance;
  return instance;
}

RTDCache::RTDCache() = default;

RTDCache::~RTDCache() {
  if (g_process_exiting.load()) {
    platform::DebugOutput("[XLL-RTDCache] ~RTDCache() - Excel shutting down, calling std::_Exit(0)\n");
    platform::ExitProcessNow(0);
  }
  platform::DebugOutput("[XLL-RTDCache] ~RTDCache() - XLL being unloaded (cleanup already done in DllMain)\n");
  // Only a cache that was never shut down still has a listener here (its
  // module stays mapped meanwhile, so this is not under the loader lock).
  if (m_listenerThread.joinable()) {
    // A joinable thread implies that m_listener is still set, because Shutdown joins and
    // ReleaseForUnload detaches once they have taken it. The stop flag and the context shutdown
    // must come before the join, which would otherwise wait for a loop that has no reason to end.
    m_listener->stop.store(true);
    m_listener->context->shutdown();
    m_listenerThread.join();
  }
  platform::DebugOutput("[XLL-RTDCache] ~RTDCache() - complete\n");
}

void RTDCache::SetXllPath(WString path) { m_xllPath = std::move(path); }

void RTDCache::Initialize() { Initialize(RtdBroadcastEndpoint()); }

void RTDCache::Initialize(const std::string& endpoint) {
  // A second call while listening does nothing. After Shutdown the pointer is empty again, so the
  // cache can be started anew.
  if (m_listener) return;
  if (m_xllPath.empty()) {
    DefaultLog(spdlog::level::warn, "[RTDCache] Cannot initialize - XLL path not set");
    return;
  }
  DefaultLog(spdlog::level::info, "[RTDCache] Initializing ZeroMQ SUB socket for broadcasts");
  auto listener = std::make_shared<Listener>();
  try {
    listener->context = std::make_unique<zmq::context_t>(1, 1023);
    auto socket = std::make_unique<zmq::socket_t>(*listener->context, zmq::socket_type::sub);
    socket->set(zmq::sockopt::linger, 0);
    // In milliseconds: a quiet listener wakes about ten times a second and looks at its stop flag.
    // Buffer size and high-water mark are set before connect because ZeroMQ applies them only to
    // connections made afterwards.
    socket->set(zmq::sockopt::rcvtimeo, 100);
    socket->set(zmq::sockopt::rcvbuf, 4194304);
    socket->set(zmq::sockopt::rcvhwm, 2000);
    socket->connect(endpoint);
    socket->set(zmq::sockopt::subscribe, "");
    listener->socket = std::move(socket);
    DefaultLog(spdlog::level::info, "[RTDCache] SUB socket connected to {}", endpoint);
  } catch (const zmq::error_t& e) {
    DefaultLog(spdlog::level::err, "[RTDCache] Failed to initialize ZeroMQ: {}", e.what());
    // The socket goes before its context, since terminating a context waits until all its sockets
    // are closed.
    listener->socket.reset();
    listener->context.reset();
    m_initialized = false;
    m_listening.store(false);
    return;
  }
  // Pinned before the thread starts, so that the code it runs cannot be unmapped beneath it.
  listener->pin = platform::PinModule(&ModuleAnchor);
  try {
    // The thread holds its own reference to the Listener, which therefore outlives m_listener when
    // ReleaseForUnload detaches the thread.
    m_listenerThread = std::thread([this, listener] { ListenerThread(listener); });
  } catch (...) {
    // Without a thread nothing would use or close these, so everything is undone before the
    // exception goes on. m_listener is still empty, and a later Initialize can try again.
    listener->socket.reset();
    listener->context.reset();
    platform::UnpinModule(listener->pin);
    throw;
  }
  m_listener = std::move(listener);
  m_received.store(0);
  m_dropped.store(0);
  m_initialized = true;
  m_listening.store(true);
  DefaultLog(spdlog::level::info, "[RTDCache] Initialized and listening for broadcasts");
}

template <typename Read>
bool RTDCache::Look(const WString& topic, Read&& read) {
  // `read` runs under the shared lock: it must be short and must not call back into the cache.
  // Finding an entry also clears the topic's eviction mark, which would otherwise make the next
  // Store refuse its value. A topic without an entry keeps its mark.
  bool found = false;
  bool evicted = false;
  {
    std::shared_lock lock(m_cacheLock);
    auto it = m_entries.find(topic);
    if (it != m_entries.end()) {
      found = true;
      read(it->second);
      evicted = m_evictedTopics.Has(topic);
    }
  }
  if (evicted) {
    // A shared lock cannot be upgraded, so it is released and the exclusive one taken, and only
    // when there is a mark to clear. If another thread took the mark in between, Take does
    // nothing.
    std::unique_lock lock(m_cacheLock);
    m_evictedTopics.Take(topic);
  }
  return found;
}

RTDCache::EntryState RTDCache::State(const WString& topic) {
  bool complete = false;
  if (!Look(topic, [&](const CacheEntry& entry) { complete = entry.complete; })) return EntryState::Absent;
  return complete ? EntryState::Complete : EntryState::Waiting;
}

std::vector<bool> RTDCache::Waiting(const std::vector<const WString*>& topics) {
  // Results line up with `topics` by index, and an absent topic counts as not waiting: absent,
  // placeholder, complete gives false, true, false. One shared lock serves the whole batch. The
  // pointers must not be null.
  std::vector<bool> waiting(topics.size(), false);
  std::vector<const WString*> marked;
  {
    std::shared_lock lock(m_cacheLock);
    for (size_t i = 0; i < topics.size(); ++i) {
      const auto it = m_entries.find(*topics[i]);
      if (it == m_entries.end()) continue;
      waiting[i] = !it->second.complete;
      if (m_evictedTopics.Has(*topics[i])) marked.push_back(topics[i]);
    }
  }
  if (!marked.empty()) {
    std::unique_lock lock(m_cacheLock);
    for (const WString* topic : marked) m_evictedTopics.Take(*topic);
  }
  return waiting;
}

std::optional<CacheEntry> RTDCache::Get(const WString& topic) {
  std::optional<CacheEntry> copy;
  // The entry is copied under the lock, so the caller keeps no reference into a map that other
  // threads change.
  Look(topic, [&](const CacheEntry& entry) { copy = entry; });
  if (DefaultLogs(spdlog::level::debug)) {
    if (copy) {
      DefaultLog(spdlog::level::debug, "[RTDCache::Get] Found topic '{}', complete={}, value='{}'",
                 LogPreview(WideToUtf8(topic)),
                 copy->complete, LogPreview(DescribeCachedValue(copy->value)));
    } else {
      DefaultLog(spdlog::level::debug, "[RTDCache::Get] Topic '{}' NOT found in cache", LogPreview(WideToUtf8(topic)));
    }
  }
  return copy;
}

// The caller must hold m_cacheLock exclusively. The order of the tests matters: a value from
// another call is turned away before the eviction mark is taken, so it cannot use up a mark meant
// for a different store.
RTDCache::Stored RTDCache::Store(const WString& topic, CacheEntry&& entry) {
  auto it = m_entries.find(topic);
  if (it != m_entries.end() && !entry.key.empty() && !it->second.key.empty() && it->second.key != entry.key) {
    return Stored::OtherCall;
  }
  if (m_evictedTopics.Take(topic)) return Stored::Evicted;
  // A late placeholder must not hide a final value. A complete entry may still replace a complete
  // one.
  if (it != m_entries.end() && it->second.complete && !entry.complete) return Stored::KeptComplete;
  if (it != m_entries.end()) {
    // A writer that does not know the key keeps the one on record. Otherwise the entry would have
    // an empty key, and BelongsTo would accept it for any call whose topic is the same.
    if (entry.key.empty()) entry.key = std::move(it->second.key);
    it->second = std::move(entry);
  } else {
    m_entries.emplace(topic, std::move(entry));
  }
  return Stored::Yes;
}

bool RTDCache::LogStored(const WString& topic, Stored outcome, bool complete, const std::string& described) {
  // Returns the same answer as the switch below, without the cost of converting the topic when
  // nothing would be logged.
  if (!DefaultLogs(spdlog::level::info)) return outcome == Stored::Yes;
  const std::string utf8 = WideToUtf8(topic);
  const LogPreviewText name = LogPreview(utf8);
  switch (outcome) {
    case Stored::Evicted:
      DefaultLog(spdlog::level::info, "[RTDCache] Rejecting cache update for evicted topic: {} (cell was deleted/changed)",
                 name);
      return false;
    case Stored::KeptComplete:
      DefaultLog(spdlog::level::info, "[RTDCache] Keeping the complete value of topic {} over a placeholder", name);
      return false;
    case Stored::OtherCall:
      DefaultLog(spdlog::level::info, "[RTDCache] Topic {} stands for another call: its value is kept", name);
      return false;
    case Stored::Yes:
      break;
  }
  DefaultLog(spdlog::level::info, "[RTDCache] Cached topic: {} (complete={}, value='{}')", name, complete,
             LogPreview(described));
  return true;
}

bool RTDCache::Set(const WString& topic, CacheEntry entry) {
  // Flag and description are taken now because the entry is moved away below; describing it here
  // also keeps the formatting outside the lock.
  const bool complete = entry.complete;
  std::string described;
  if (DefaultLogs(spdlog::level::info)) described = DescribeCachedValue(entry.value);
  Stored outcome;
  {
    std::unique_lock lock(m_cacheLock);
    outcome = Store(topic, std::move(entry));
  }
  return LogStored(topic, outcome, complete, described);
}

std::optional<CacheEntry> RTDCache::GetOrPlace(const WString& topic, const CachedValue& waiting, const WString& key) {
  std::optional<CacheEntry> copy;
  {
    // Looking and placing happen under one exclusive lock. Of two threads asking for the same new
    // topic, the first gets nothing and has placed the placeholder; the second gets that
    // placeholder back.
    std::unique_lock lock(m_cacheLock);
    // A mark left by an earlier cell would make Store refuse the result of the call that now
    // claims the topic.
    m_evictedTopics.Take(topic);
    const auto it = m_entries.find(topic);
    if (it != m_entries.end()) {
      copy = it->second;
    } else {
      m_entries.emplace(topic, CacheEntry{waiting, false, key});
    }
  }
  if (DefaultLogs(spdlog::level::debug)) {
    DefaultLog(spdlog::level::debug, "[RTDCache::GetOrPlace] Topic '{}' {}", LogPreview(WideToUtf8(topic)),
               copy ? "found" : "NOT found: placeholder stored");
  }
  return copy;
}

size_t RTDCache::EntryCount() const {
  std::shared_lock lock(m_cacheLock);
  return m_entries.size();
}

void RTDCache::Remove(const WString& topic) {
  {
    std::unique_lock lock(m_cacheLock);
    m_entries.erase(topic);
    // Dropped together with the entry, so that a later entry of the same topic does not inherit
    // the note.
    m_renewedWhilePending.erase(topic);
  }
  DefaultLog(spdlog::level::debug, "[RTDCache] Removed topic: {}", LogPreview(WideToUtf8(topic)));
}

void RTDCache::NoteRenewedWhilePending(const WString& topic) {
  std::unique_lock lock(m_cacheLock);
  const auto it = m_entries.find(topic);
  // Only a waiting entry is noted. When its final broadcast arrives, ApplyUpdates takes the note
  // and signals the topic once more. For a complete or absent entry there is no wait to end.
  if (it != m_entries.end() && !it->second.complete) m_renewedWhilePending.insert(topic);
}

bool RTDCache::CreateKeepalive() {
  const std::string called = "[RTDCache] CreateKeepalive CALLED on thread " + ThreadIdText();
  DefaultLog(spdlog::level::info, "{}", called);
  platform::DebugOutput((called + "\n").c_str());
  if (m_keepaliveCreated) {
    DefaultLog(spdlog::level::info, "[RTDCache] Keepalive already created");
    return true;
  }
  DefaultLog(spdlog::level::info, "[RTDCache] Creating keepalive RTD subscription");
  platform::DebugOutput("[RTDCache] Creating keepalive RTD subscription\n");
  const ExcelResult result = TryCallExcel(xlfRtd, kRtdProgIdW, Missing{}, kKeepaliveTopicW);
  // On failure the flag stays false, so the next call tries again.
  if (!result.Ok()) {
    DefaultLog(spdlog::level::warn, "[RTDCache] Failed to create keepalive subscription, error={}", result.Code());
    return false;
  }
  // Excel's value goes back with xlFree; the cache keeps a copy.
  m_keepaliveResult = XLValue::Copy(&result.Oper());
  m_keepaliveCreated = true;
  DefaultLog(spdlog::level::info, "[RTDCache] Keepalive subscription created successfully");
  return true;
}

void RTDCache::ForgetKeepalive() {
  // Clears only the local record and the kept copy; Excel is not called. The next CreateKeepalive
  // subscribes again.
  m_keepaliveCreated = false;
  m_keepaliveResult = XLValue();
}

void RTDCache::LogInitState() const {
  if (!m_initialized && !m_listening.load()) {
    DefaultLog(spdlog::level::debug, "[RTDCache] Not yet initialized (normal during startup)");
  }
}

void RTDCache::Shutdown() {
  platform::DebugOutput("[XLL-RTDCache] Shutdown() ENTRY\n");
  DefaultLog(spdlog::level::info, "[RTDCache] Shutdown() entered (called from thread {})", ThreadIdText());
  if (!m_initialized) {
    platform::DebugOutput("[XLL-RTDCache] Not initialized, skipping shutdown\n");
    DefaultLog(spdlog::level::info, "[RTDCache] Not initialized, nothing to shutdown");
    return;
  }
  // m_initialized stays true after a stop, so a repeated Shutdown, or one after ReleaseForUnload,
  // ends here.
  if (!m_listener) {
    platform::DebugOutput("[XLL-RTDCache] Already stopped\n");
    DefaultLog(spdlog::level::info, "[RTDCache] Already stopped, returning");
    return;
  }
  platform::DebugOutput("[XLL-RTDCache] Starting shutdown sequence\n");
  DefaultLog(spdlog::level::info, "[RTDCache] Shutdown requested");
  const std::shared_ptr<Listener> listener = std::move(m_listener);
  // Set before the context is shut down, so that the listener finds the request as soon as its
  // receive returns.
  listener->stop.store(true);
  DefaultLog(spdlog::level::info, "[RTDCache] Closing ZMQ socket to unblock listener");
  // The pending receive fails at once with ETERM; the listener closes its socket.
  listener->context->shutdown();
  // A ZeroMQ socket must not be used by two threads at once; only after the join may this thread
  // touch it.
  if (m_listenerThread.joinable()) m_listenerThread.join();
  listener->socket.reset();
  listener->context.reset();  // terminates: every socket is closed by now
  DefaultLog(spdlog::level::debug, "[RTDCache] ZMQ context closed - background threads terminating");
  // Unpinned last: until the context has terminated, ZeroMQ's own threads still run code from this
  // module.
  platform::UnpinModule(listener->pin);
  m_listening.store(false);
  DefaultLog(spdlog::level::info, "[RTDCache] Shutdown complete");
}

void RTDCache::ReleaseForUnload() noexcept {
  if (!m_listener) return;
  const std::shared_ptr<Listener> listener = std::move(m_listener);
  listener->stop.store(true);
  listener->context->shutdown();  // never waits
  // Terminating the context would wait for ZeroMQ's threads: it is left, and
  // so is the module pin that keeps their code mapped.
  (void)listener->context.release();
  // Detached because this path must not wait. The thread's reference keeps the Listener alive
  // until the loop ends; by then the Listener no longer owns the context, so destroying it
  // terminates nothing.
  if (m_listenerThread.joinable()) m_listenerThread.detach();
  m_listening.store(false);
}

}  // namespace ombrel
