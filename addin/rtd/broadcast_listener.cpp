// RTDCache's listener thread and the rules by which a broadcast changes the cache.
#include "addin/rtd/broadcast_listener.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "addin/rtd/async_completion.h"
#include "addin/rtd/type_prefixed_value_reader.h"
#include "addin/shell/default_log.h"
#include "common/log_preview.h"
#include "common/platform.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

constexpr size_t kBroadcastFrames = 3;  // topic, flags, value
// Broadcasts already queued that one pass takes: the cache's lock is held
// once for a run of value broadcasts, not once each. A pass stops taking more
// once it holds this many bytes, so that large values are held one by one.
constexpr size_t kBroadcastsPerPass = 64;
constexpr size_t kBytesPerPass = 4 * 1024 * 1024;

size_t BytesOf(const std::vector<std::string>& frames) {
  size_t bytes = 0;
  for (const std::string& f : frames) bytes += f.size();
  return bytes;
}

// One message, or none when nothing came in time (or at once, with
// `dontwait`).
std::optional<std::vector<std::string>> ReceiveMessage(zmq::socket_t& socket, const std::atomic<bool>& stop,
                                                       zmq::recv_flags flags) {
  zmq::message_t frame;
  if (!socket.recv(frame, flags)) return std::nullopt;  // the receive time-out
  if (stop.load()) return std::nullopt;
  std::vector<std::string> frames;
  frames.push_back(frame.to_string());
  // A message arrives whole: read while more frames follow; keep one past the
  // expected count, drain the rest.
  while (frame.more()) {
    if (!socket.recv(frame)) break;
    if (frames.size() <= kBroadcastFrames) frames.push_back(frame.to_string());
  }
  return frames;
}

bool IsValueBroadcast(const std::vector<std::string>& frames) {
  return frames.size() == kBroadcastFrames && frames[1] != "SHUTDOWN" && frames[1] != "CLEAR" && frames[1] != "E";
}

}  // namespace

struct RTDCache::Update {
  std::string_view topic;
  WString key;
  CacheEntry entry;
  std::string described;  // the value as the log shows it, when it does
  std::uint64_t number = 0;
  bool ignored = false;  // the topic was complete already
  bool renewed = false;  // a final value that ends a renewed cell's wait
  Stored outcome = Stored::Yes;

  Update(std::string_view topicText, std::string_view flags, std::string_view value, std::uint64_t count)
      : topic(topicText), key(Utf8ToWide(topicText)), entry{ReadTypePrefixedValue(value), flags == "F"}, number(count) {
    DefaultLog(spdlog::level::info, "[RTDCache::ProcessBroadcast] topic='{}', flags='{}', value='{}' (len={})",
               topicText, LogPreview(flags), LogPreview(value), value.size());
    if (DefaultLogs(spdlog::level::info)) described = DescribeCachedValue(entry.value);
  }
};

void RTDCache::ApplyUpdates(std::vector<Update>& updates) {
  if (updates.empty()) return;
  {
    // A complete topic keeps its value, any other takes the broadcast by
    // Set's rule, and a final one ends a renewal's wait.
    std::unique_lock lock(m_cacheLock);
    for (Update& u : updates) {
      const auto it = m_entries.find(u.key);
      if (it != m_entries.end() && !m_evictedTopics.empty()) m_evictedTopics.erase(u.key);
      if (it != m_entries.end() && it->second.complete) {
        u.ignored = true;
        continue;
      }
      const bool final = u.entry.complete;
      u.outcome = Store(u.key, std::move(u.entry));
      u.entry.complete = final;
      if (u.outcome == Stored::Yes && final && !m_renewedWhilePending.empty()) {
        u.renewed = m_renewedWhilePending.erase(u.key) != 0;
      }
    }
    // Counted once applied: whoever sees the count sees the values.
    if (updates.back().number > m_received.load()) m_received.store(updates.back().number);
  }
  if (const CompletionObserver observer = m_completionObserver.load()) {
    std::vector<const WString*> completed;
    for (const Update& u : updates) {
      if (!u.ignored && u.outcome == Stored::Yes && u.entry.complete) completed.push_back(&u.key);
    }
    if (!completed.empty()) observer(completed);
  }
  for (Update& u : updates) {
    if (u.ignored) {
      DefaultLog(spdlog::level::info,
                 "[RTDCache::ProcessBroadcast] Ignoring broadcast for completed in-process topic '{}'", u.topic);
      continue;
    }
    LogStored(u.key, u.outcome, u.entry.complete, u.described);
    // The cell was recalculated before this value arrived and would wait forever.
    if (u.renewed) SendRTDDirtyComplete(u.key);
  }
}

void RTDCache::HandleMessages(const std::vector<std::vector<std::string>>& messages) {
  std::vector<Update> run;
  const auto applyRun = [&] {
    try {
      ApplyUpdates(run);
    } catch (const std::exception& e) {
      DefaultLog(spdlog::level::err, "[RTDCache] Broadcasts up to #{} not applied: {}", run.back().number, e.what());
      if (run.back().number > m_received.load()) m_received.store(run.back().number);
    }
    run.clear();
  };
  std::uint64_t count = m_received.load();
  for (const std::vector<std::string>& frames : messages) {
    ++count;
    if (DefaultLogs(spdlog::level::trace)) {
      const auto frame = [&frames](size_t i) { return i < frames.size() ? LogPreview(frames[i]) : std::string_view(); };
      DefaultLog(spdlog::level::trace, "[RTDCache] Received broadcast #{}: topic='{}' flags='{}' value='{}'", count,
                 frame(0), frame(1), frame(2));
    }
    if (IsValueBroadcast(frames)) {
      try {
        run.emplace_back(frames[0], frames[1], frames[2], count);
        continue;
      } catch (const std::exception& e) {
        DefaultLog(spdlog::level::err, "[RTDCache] Broadcast #{} not applied: {}", count, e.what());
      }
    }
    applyRun();
    if (frames.size() != kBroadcastFrames) {
      DefaultLog(spdlog::level::warn, "[RTDCache] Ignoring malformed broadcast #{} ({} frames)", count,
                 frames.size() > kBroadcastFrames ? "more than 3" : std::to_string(frames.size()));
    } else if (frames[1] == "SHUTDOWN") {
      // Excel may start the server again in this session: stay subscribed.
      DefaultLog(spdlog::level::warn, "[RTDCache] RTD server shutting down; still listening for a new one");
      platform::DebugOutput("[XLL-RTDCache] RECEIVED SHUTDOWN BROADCAST - still listening\n");
    } else if (!IsValueBroadcast(frames)) {
      try {
        ProcessBroadcast(frames[0], frames[1], frames[2]);
      } catch (const std::exception& e) {
        DefaultLog(spdlog::level::err, "[RTDCache] Broadcast #{} not applied: {}", count, e.what());
      } catch (...) {
        DefaultLog(spdlog::level::err, "[RTDCache] Broadcast #{} not applied: unknown exception", count);
      }
    }
    m_received.store(count);
  }
  applyRun();
}

void RTDCache::ListenerThread(std::shared_ptr<Listener> listener) {
  DefaultLog(spdlog::level::info, "[RTDCache] SUB listener thread STARTED");
  zmq::socket_t& socket = *listener->socket;
  std::vector<std::vector<std::string>> messages;
  while (!listener->stop.load()) {
    try {
      messages.clear();
      std::optional<std::vector<std::string>> frames = ReceiveMessage(socket, listener->stop, zmq::recv_flags::none);
      if (!frames) {
        if (listener->stop.load()) {
          DefaultLog(spdlog::level::debug, "[RTDCache] Stop requested, exiting listener thread");
        }
        continue;
      }
      size_t bytes = BytesOf(*frames);
      messages.push_back(std::move(*frames));
      std::optional<zmq::error_t> failed;  // after those already taken are applied
      while (messages.size() < kBroadcastsPerPass && bytes < kBytesPerPass) {
        try {
          frames = ReceiveMessage(socket, listener->stop, zmq::recv_flags::dontwait);
        } catch (const zmq::error_t& e) {
          failed = e;
          break;
        }
        if (!frames) break;
        bytes += BytesOf(*frames);
        messages.push_back(std::move(*frames));
      }
      HandleMessages(messages);
      if (failed) throw *failed;
    } catch (const zmq::error_t& e) {
      if (e.num() == ETERM || e.num() == ENOTSOCK) {
        DefaultLog(spdlog::level::info, "[RTDCache] SUB listener thread exiting ({})", e.what());
        break;
      }
      DefaultLog(spdlog::level::err, "[RTDCache] ZeroMQ error in SUB listener: {} (errno={})", e.what(), e.num());
    } catch (const std::exception& e) {
      DefaultLog(spdlog::level::err, "[RTDCache] Unexpected exception in SUB listener: {}", e.what());
    } catch (...) {
      DefaultLog(spdlog::level::err, "[RTDCache] Unknown exception in SUB listener");
    }
  }
  socket.close();
  DefaultLog(spdlog::level::debug, "[RTDCache] SUB socket closed");
  DefaultLog(spdlog::level::warn, "[RTDCache] SUB listener thread STOPPED (m_stopRequested={})", listener->stop.load());
}

void RTDCache::ProcessBroadcast(std::string_view topic, std::string_view flags, std::string_view value) {
  if (flags == "CLEAR") {
    {
      std::unique_lock lock(m_cacheLock);
      m_entries.clear();
      m_renewedWhilePending.clear();
    }
    DefaultLog(spdlog::level::debug, "[RTDCache] Cache cleared (EVICTALL command)");
    return;
  }
  if (flags == "E") {
    const WString key = Utf8ToWide(topic);
    const std::optional<CacheEntry> entry = Get(key);
    if (!entry) {
      {
        std::unique_lock lock(m_cacheLock);
        m_evictedTopics.insert(key);
      }
      DefaultLog(spdlog::level::trace,
                 "[RTDCache] EVICT for topic '{}' - not in cache yet, marked as evicted to prevent late updates", topic);
    } else if (entry->complete) {
      DefaultLog(spdlog::level::trace, "[RTDCache] EVICT ignored for completed topic '{}' - keeping cached value", topic);
    } else {
      Remove(key);
      DefaultLog(spdlog::level::trace, "[RTDCache] EVICTED incomplete cache entry for topic: {}", topic);
    }
    return;
  }
  std::vector<Update> one;
  one.emplace_back(topic, flags, value, m_received.load());
  ApplyUpdates(one);
}

}  // namespace ombrel
