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
  // What became of the broadcast.
  enum class Fate { Waiting, Stored, Dropped, Ignored, Failed };

  std::string_view topic;
  std::string_view flags;
  std::string_view value;  // the text; read into `read` only for a waiting topic
  WString key;
  CachedValue read;
  std::string described;  // the value as the log shows it, when it does
  std::uint64_t number = 0;
  Fate fate = Fate::Waiting;
  bool renewed = false;  // a final value that ends a renewed cell's wait

  Update(std::string_view topicText, std::string_view flagsText, std::string_view valueText, std::uint64_t count)
      : topic(topicText), flags(flagsText), value(valueText), key(Utf8ToWide(topicText)), number(count) {}
  bool Final() const { return flags == "F"; }
};

void RTDCache::ApplyUpdates(std::vector<Update>& updates) {
  using Fate = Update::Fate;
  if (updates.empty()) return;
  // Only a call of this add-in makes an entry that waits: a value for any
  // other topic is nobody's, and is dropped before it is read.
  {
    std::shared_lock lock(m_cacheLock);
    for (Update& u : updates) {
      const auto it = m_entries.find(u.key);
      if (it == m_entries.end()) {
        u.fate = Fate::Dropped;
      } else if (it->second.complete) {
        u.fate = Fate::Ignored;
      }
    }
  }
  for (Update& u : updates) {
    if (u.fate != Fate::Waiting) continue;
    try {
      DefaultLog(spdlog::level::info, "[RTDCache::ProcessBroadcast] topic='{}', flags='{}', value='{}' (len={})",
                 LogPreview(u.topic), LogPreview(u.flags), LogPreview(u.value), u.value.size());
      u.read = ReadTypePrefixedValue(u.value);
      if (DefaultLogs(spdlog::level::info)) u.described = DescribeCachedValue(u.read);
    } catch (const std::exception& e) {
      u.fate = Fate::Failed;
      DefaultLog(spdlog::level::err, "[RTDCache] Broadcast #{} not applied: {}", u.number, e.what());
    }
  }
  std::uint64_t dropped = 0;
  {
    // The entry may have gone or completed since the first look; a final
    // value ends a renewal's wait.
    std::unique_lock lock(m_cacheLock);
    for (Update& u : updates) {
      if (u.fate == Fate::Waiting) {
        const auto it = m_entries.find(u.key);
        if (it == m_entries.end()) {
          u.fate = Fate::Dropped;
        } else if (it->second.complete) {
          u.fate = Fate::Ignored;
        } else {
          m_evictedTopics.Take(u.key);  // a mark from before the entry
          it->second.value = std::move(u.read);
          it->second.complete = u.Final();
          u.fate = Fate::Stored;
          if (u.Final() && !m_renewedWhilePending.empty()) u.renewed = m_renewedWhilePending.erase(u.key) != 0;
        }
      }
      if (u.fate == Fate::Dropped) ++dropped;
    }
    m_dropped.fetch_add(dropped);
    // Counted once applied: whoever sees the count sees the values.
    if (updates.back().number > m_received.load()) m_received.store(updates.back().number);
  }
  if (const CompletionObserver observer = m_completionObserver.load()) {
    std::vector<const WString*> completed;
    for (const Update& u : updates) {
      // A final value for no waiting entry still ends its request.
      if ((u.fate == Fate::Stored || u.fate == Fate::Dropped) && u.Final()) completed.push_back(&u.key);
    }
    if (!completed.empty()) observer(completed);
  }
  const Update* firstDropped = nullptr;
  for (Update& u : updates) {
    if (u.fate == Fate::Dropped && firstDropped == nullptr) firstDropped = &u;
    if (u.fate == Fate::Ignored) {
      DefaultLog(spdlog::level::info,
                 "[RTDCache::ProcessBroadcast] Ignoring broadcast for completed in-process topic '{}'",
                 LogPreview(u.topic));
    }
    if (u.fate != Fate::Stored) continue;
    LogStored(u.key, Stored::Yes, u.Final(), u.described);
    // The cell was recalculated before this value arrived and would wait forever.
    if (u.renewed) SendRTDDirtyComplete(u.key);
  }
  if (firstDropped != nullptr) {
    DefaultLog(spdlog::level::debug,
               "[RTDCache] Dropped {} broadcast value(s) for topics no call of this add-in waits for (the first "
               "'{}'); {} dropped in all",
               dropped, LogPreview(firstDropped->topic), m_dropped.load());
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
      const auto frame = [&frames](size_t i) {
        return LogPreview(i < frames.size() ? std::string_view(frames[i]) : std::string_view());
      };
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
        m_evictedTopics.Mark(key);
      }
      DefaultLog(spdlog::level::trace,
                 "[RTDCache] EVICT for topic '{}' - not in cache yet, marked as evicted to prevent late updates",
                 LogPreview(topic));
    } else if (entry->complete) {
      DefaultLog(spdlog::level::trace, "[RTDCache] EVICT ignored for completed topic '{}' - keeping cached value",
                 LogPreview(topic));
    } else {
      Remove(key);
      DefaultLog(spdlog::level::trace, "[RTDCache] EVICTED incomplete cache entry for topic: {}", LogPreview(topic));
    }
    return;
  }
  std::vector<Update> one;
  one.emplace_back(topic, flags, value, m_received.load());
  ApplyUpdates(one);
}

}  // namespace ombrel
