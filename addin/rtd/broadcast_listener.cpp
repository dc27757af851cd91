// RTDCache's listener thread and the rules by which a broadcast changes the cache.
#include "addin/rtd/broadcast_listener.h"

#include <exception>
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

std::vector<std::string> ReceiveMessage(zmq::socket_t& socket, const std::atomic<bool>& stop, bool& gotOne) {
  std::vector<std::string> frames;
  zmq::message_t frame;
  gotOne = false;
  if (!socket.recv(frame)) return frames;  // the receive time-out
  if (stop.load()) return frames;
  gotOne = true;
  frames.push_back(frame.to_string());
  // A message arrives whole: read while more frames follow; keep one past the
  // expected count, drain the rest.
  while (frame.more()) {
    if (!socket.recv(frame)) break;
    if (frames.size() <= kBroadcastFrames) frames.push_back(frame.to_string());
  }
  return frames;
}

}  // namespace

void RTDCache::HandleMessage(const std::vector<std::string>& frames) {
  const std::uint64_t count = ++m_received;
  if (DefaultLogs(spdlog::level::trace)) {
    const auto frame = [&frames](size_t i) { return i < frames.size() ? LogPreview(frames[i]) : std::string_view(); };
    DefaultLog(spdlog::level::trace, "[RTDCache] Received broadcast #{}: topic='{}' flags='{}' value='{}'", count,
               frame(0), frame(1), frame(2));
  }
  if (frames.size() != kBroadcastFrames) {
    DefaultLog(spdlog::level::warn, "[RTDCache] Ignoring malformed broadcast #{} ({} frames)", count,
               frames.size() > kBroadcastFrames ? "more than 3" : std::to_string(frames.size()));
    return;
  }
  if (frames[1] == "SHUTDOWN") {
    // Excel may start the server again in this session: stay subscribed.
    DefaultLog(spdlog::level::warn, "[RTDCache] RTD server shutting down; still listening for a new one");
    platform::DebugOutput("[XLL-RTDCache] RECEIVED SHUTDOWN BROADCAST - still listening\n");
    return;
  }
  try {
    ProcessBroadcast(frames[0], frames[1], frames[2]);
  } catch (const std::exception& e) {
    DefaultLog(spdlog::level::err, "[RTDCache] Broadcast #{} not applied: {}", count, e.what());
  } catch (...) {
    DefaultLog(spdlog::level::err, "[RTDCache] Broadcast #{} not applied: unknown exception", count);
  }
}

void RTDCache::ListenerThread(std::shared_ptr<Listener> listener) {
  DefaultLog(spdlog::level::info, "[RTDCache] SUB listener thread STARTED");
  zmq::socket_t& socket = *listener->socket;
  while (!listener->stop.load()) {
    try {
      bool gotOne = false;
      std::vector<std::string> frames = ReceiveMessage(socket, listener->stop, gotOne);
      if (!gotOne) {
        if (listener->stop.load() && frames.empty()) {
          DefaultLog(spdlog::level::debug, "[RTDCache] Stop requested, exiting listener thread");
        }
        continue;
      }
      HandleMessage(frames);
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
  const WString key = Utf8ToWide(topic);
  if (flags == "E") {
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
  const bool final = flags == "F";
  DefaultLog(spdlog::level::info, "[RTDCache::ProcessBroadcast] topic='{}', flags='{}', value='{}' (len={})",
             topic, LogPreview(flags), LogPreview(value), value.size());
  if (State(key) == EntryState::Complete) {
    DefaultLog(spdlog::level::info, "[RTDCache::ProcessBroadcast] Ignoring broadcast for completed in-process topic '{}'",
               topic);
    return;
  }
  if (!Set(key, CacheEntry{ReadTypePrefixedValue(value), final}) || !final) return;
  bool renewed = false;
  {
    std::unique_lock lock(m_cacheLock);
    renewed = m_renewedWhilePending.erase(key) != 0;
  }
  // The cell was recalculated before this value arrived and would wait forever.
  if (renewed) SendRTDDirtyComplete(key);
}

}  // namespace ombrel
