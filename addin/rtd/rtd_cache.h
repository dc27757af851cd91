#pragma once
// RTDCache: the add-in's one store of topic results. Its own asynchronous
// completions and the external-call path write it on any thread; the RTD
// server's broadcasts reach it on a SUB socket read by one listener thread.
// It also holds the add-in's keepalive subscription.
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "addin/rtd/cached_value.h"
#include "addin/rtd/eviction_marks.h"
#include "addin/shell/xl_value.h"
#include "common/platform.h"
#include "common/wide_text.h"

namespace zmq {
class context_t;
class socket_t;
}  // namespace zmq

namespace ombrel {

inline constexpr char kRtdProgId[] = "ombrel.tarvello";
inline constexpr WChar kRtdProgIdW[] = OMBREL_W("ombrel.tarvello");
inline constexpr WChar kKeepaliveTopicW[] = OMBREL_W("__OMBREL_KEEPALIVE__");

class RTDCache {
 public:
  static RTDCache& Instance();

  // A cache of its own (tests); the add-in uses Instance().
  RTDCache();
  ~RTDCache();
  RTDCache(const RTDCache&) = delete;
  RTDCache& operator=(const RTDCache&) = delete;

  void SetXllPath(WString path);
  // Subscribes to every broadcast on `endpoint` (default: RtdBroadcastEndpoint())
  // and starts the listener. Does nothing while listening or without a path.
  void Initialize();
  void Initialize(const std::string& endpoint);

  std::optional<CacheEntry> Get(const WString& topic);
  // What Get tells of the entry's state, without copying it.
  enum class EntryState { Absent, Waiting, Complete };
  EntryState State(const WString& topic);
  // Whether each topic's entry still waits for its result, under one hold of
  // the lock.
  std::vector<bool> Waiting(const std::vector<const WString*>& topics);
  // Stores the entry, except for a topic evicted before it had one (refused
  // once), a placeholder over a complete entry and an entry of another call's
  // key over one that has a key (refused). An entry without a key keeps the
  // key stored. True when stored.
  bool Set(const WString& topic, CacheEntry entry);
  // Get, and for an absent topic Set of a placeholder (`waiting`, not
  // complete, with the call's key text) in the same hold of the lock; a mark
  // of eviction does not refuse it (the call is a new one). The placeholder is
  // made only when it is stored.
  std::optional<CacheEntry> GetOrPlace(const WString& topic, const CachedValue& waiting, const WString& key);
  void Remove(const WString& topic);
  // A cell recalculated while its topic still waits for a broadcast: the
  // server's notification may have overtaken the broadcast, so the broadcast
  // that completes the topic marks it dirty once more. Nothing for a topic
  // that is absent or complete.
  void NoteRenewedWhilePending(const WString& topic);

  // Told, on the listener thread and after the cache has their values, of the
  // topics whose final values arrived, stored or dropped for want of a waiting
  // entry (the request ended either way); one observer, set once and never
  // destroyed.
  using CompletionObserver = void (*)(const std::vector<const WString*>& topics);
  void ObserveCompletions(CompletionObserver observer) { m_completionObserver.store(observer); }

  // Applies one broadcast (the listener's work; exposed for tests). A value
  // is taken only for a topic whose entry waits for it (a call of this add-in
  // placed it); any other is dropped before it is read, and counted.
  void ProcessBroadcast(std::string_view topic, std::string_view flags, std::string_view value);

  // The keepalive subscription, on Excel's main thread: true once it exists.
  bool CreateKeepalive();
  // The add-in closed: its keepalive subscription ended with it, and the next
  // CreateKeepalive subscribes again. Main thread.
  void ForgetKeepalive();
  void LogInitState() const;

  // Stops the listener and closes the ZeroMQ objects, waiting for them; not
  // under the loader lock. The store keeps working, and Initialize may start
  // the listener again.
  void Shutdown();
  // The unload path's release: asks the listener to stop and leaves whatever
  // would have to be waited for. Never blocks.
  void ReleaseForUnload() noexcept;

  bool Listening() const { return m_listening.load(); }
  // Broadcasts received since the listener started, and the values among
  // them dropped for want of a waiting entry (tests, diagnostics).
  std::uint64_t BroadcastsReceived() const { return m_received.load(); }
  std::uint64_t BroadcastsDropped() const { return m_dropped.load(); }
  size_t EntryCount() const;  // tests, diagnostics

 private:
  struct Listener;
  void ListenerThread(std::shared_ptr<Listener> listener);
  // Applies broadcasts in the order received; value broadcasts that follow
  // each other are applied as one run.
  void HandleMessages(const std::vector<std::vector<std::string>>& messages);
  struct Update;  // a value broadcast; its value is read only for a waiting topic
  // One shared hold finds the run's waiting topics, their values are read
  // outside the lock, and one exclusive hold stores them.
  void ApplyUpdates(std::vector<Update>& updates);
  // Calls `read` with the entry, if any, under the shared lock; a mark of
  // eviction left from before the entry goes. True when there is one.
  template <typename Read>
  bool Look(const WString& topic, Read&& read);
  // Set's rule, m_cacheLock held exclusively; LogStored tells its outcome and
  // returns whether the entry was stored.
  enum class Stored { Yes, Evicted, KeptComplete, OtherCall };
  Stored Store(const WString& topic, CacheEntry&& entry);
  static bool LogStored(const WString& topic, Stored outcome, bool complete, const std::string& described);

  WString m_xllPath;  // main thread
  bool m_initialized = false;
  std::atomic<bool> m_listening{false};
  std::atomic<std::uint64_t> m_received{0};
  std::atomic<std::uint64_t> m_dropped{0};
  std::atomic<CompletionObserver> m_completionObserver{nullptr};
  std::shared_ptr<Listener> m_listener;  // main thread; the thread holds a copy
  std::thread m_listenerThread;

  mutable std::shared_mutex m_cacheLock;  // the three below
  std::unordered_map<WString, CacheEntry> m_entries;
  EvictionMarks m_evictedTopics;
  std::unordered_set<WString> m_renewedWhilePending;

  XLValue m_keepaliveResult;  // a copy of Excel's answer; main thread
  bool m_keepaliveCreated = false;
};

}  // namespace ombrel
