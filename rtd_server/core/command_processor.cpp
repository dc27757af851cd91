#include "rtd_server/core/command_processor.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "common/log_preview.h"
#include "common/text_conversion.h"
#include "rtd_server/core/frame_parsing.h"

namespace ombrel::rtd {
namespace {

struct Reply {
  std::string status = "OK";
  std::string message;
};

// The reply to a completion recorded for a topic not connected yet.
constexpr char kPendingReply[] = "Pending";

Reply Error(std::string message) { return {"ERROR", std::move(message)}; }

Reply Error(std::string_view prefix, const std::string& frame) {
  std::string message;
  message.reserve(prefix.size() + frame.size());
  message.append(prefix).append(frame);
  return Error(std::move(message));
}

// Numeric-or-text ("U", "B"): a whole finite number is a number, else text.
TopicValue NumberOrText(const std::string& frame) {
  // "12.5" becomes the number 12.5, while "abc" is kept as text.
  if (auto number = ParseNumber(frame)) return *number;
  return Utf8ToWide(frame);
}

// Lets a broadcast reach subscribers before the host asks for values; a spin
// on the steady clock, since thread sleeps are far coarser on Windows.
void PauseBriefly() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// Once a command changed a topic, Excel is told exactly once, also when the
// rest of the command fails.
class NotifyOnExit {
 public:
  explicit NotifyOnExit(ServerState& state, bool armed = true) : m_state(state), m_armed(armed) {}
  ~NotifyOnExit() {
    if (!m_armed) return;
    // An exception that left a destructor during unwinding would end the process, so a failed
    // notification is dropped here.
    try {
      m_state.Notify();
    } catch (...) {
    }
  }
  NotifyOnExit(const NotifyOnExit&) = delete;
  NotifyOnExit& operator=(const NotifyOnExit&) = delete;
  void Arm() { m_armed = true; }
  // The notification in the command's own order; its failure propagates.
  void Now() {
    if (!m_armed) return;
    // Disarmed before the call, so the destructor does not notify a second time if Notify throws.
    m_armed = false;
    m_state.Notify();
  }

 private:
  ServerState& m_state;
  bool m_armed;
};

class CommandRun {
 public:
  CommandRun(ServerState& state, spdlog::logger& logger, TransportChannel& channel, const std::vector<std::string>& frames)
      : m_state(state), m_logger(logger), m_channel(channel), m_frames(frames) {}

  Reply Execute() {
    if (m_frames.empty()) return Error("No command specified");
    const std::string& cmd = m_frames[0];
    m_logger.debug("ProcessZmqCommand: cmd='{}' frames={}", LogPreview(cmd), m_frames.size());
    if (cmd == "PING") return {"OK", "PONG"};
    if (cmd == "U") return Single(Kind::Update);
    if (cmd == "C") return Single(Kind::Complete);
    if (cmd == "D") return Single(Kind::Dirty);
    if (cmd == "B") return Bulk(false);
    if (cmd == "BC") return Bulk(true);
    if (cmd == "EVICTALL") {
      m_channel.BroadcastMessage("*", "CLEAR", "");
      m_logger.info("EVICTALL: Broadcast cache clear to all subscribers");
      return {};
    }
    if (cmd == "SHUTDOWN") {
      m_logger.info("SHUTDOWN: Entering shutdown mode - keepalive can now be disconnected");
      m_state.shuttingDown.store(true);
      return {};
    }
    return Error("Unknown command: ", cmd);
  }

 private:
  enum class Kind { Update, Complete, Dirty };

  Reply Single(Kind kind) {
    const size_t needed = kind == Kind::Dirty ? 2 : 3;
    if (m_frames.size() < needed) return Error("Missing parameter");
    const std::string& idFrame = m_frames[1];
    std::optional<TopicValue> value;
    if (kind == Kind::Update) value = NumberOrText(m_frames[2]);
    if (kind == Kind::Complete) value = Utf8ToWide(m_frames[2]);

    std::optional<TopicId> id = ParseTopicId(idFrame);
    Completion done;
    if (!id && kind != Kind::Update) {
      // A completion may come before Excel connects its topic: kept for then.
      const WString topicString = Utf8ToWide(idFrame);
      done = m_state.table.Complete(topicString, std::move(value));
      if (!done.changed && !done.recorded) return Error("Topic not found: ", idFrame);
      if (done.recorded) {
        if (kind == Kind::Complete) m_channel.BroadcastMessage(WideToUtf8(topicString), "F", m_frames[2]);
        return {"OK", kPendingReply};
      }
    } else {
      if (!id) id = m_state.table.Lookup(Utf8ToWide(idFrame));
      if (!id) return Error("Topic not found: ", idFrame);
      done.changed = m_state.table.Change(*id, [&](TopicData& topic) {
        if (value) topic.value = std::move(*value);
        if (kind == Kind::Complete) done.firstString = topic.FirstString();
      });
      if (!done.changed) return Error("Topic not found");
    }

    NotifyOnExit notify(m_state);
    if (kind == Kind::Complete) {
      if (!done.firstString.empty()) m_channel.BroadcastMessage(WideToUtf8(done.firstString), "F", m_frames[2]);
      PauseBriefly();
    }
    notify.Now();
    return {};
  }

  Reply Bulk(bool complete) {
    if (m_frames.size() < 2) return Error("Missing count parameter");
    const std::optional<uint32_t> count = ParseCount(m_frames[1]);
    if (!count) return Error("Invalid count parameter");
    if (static_cast<uint64_t>(m_frames.size()) < 2 * static_cast<uint64_t>(*count) + 2) {
      return Error(complete ? "Invalid frame count for bulk complete" : "Invalid frame count for bulk update");
    }

    uint32_t taken = 0;  // topics changed, and for "BC" completions recorded
    TransportChannel::Finals finals;  // (topic, value frame)
    std::optional<std::string> failure;
    NotifyOnExit notify(m_state, false);
    const TopicTable::Clock::time_point now = TopicTable::Clock::now();
    try {
      for (uint32_t i = 0; i < *count; ++i) {
        const std::string& idFrame = m_frames[2 + 2 * static_cast<size_t>(i)];
        const std::string& valueFrame = m_frames[3 + 2 * static_cast<size_t>(i)];
        std::optional<TopicId> id = ParseTopicId(idFrame);
        if (complete && !id) {
          // Recorded when its topic is not connected yet; taken either way.
          const WString topicString = Utf8ToWide(idFrame);
          const Completion done = m_state.table.Complete(topicString, std::nullopt, now);
          if (!done.changed && !done.recorded) continue;
          ++taken;
          if (done.changed) notify.Arm();
          const WString& named = done.changed ? done.firstString : topicString;
          // The frame names the topic already when it is the topic's first string.
          if (!named.empty()) finals.emplace_back(named == topicString ? idFrame : WideToUtf8(named), &valueFrame);
          continue;
        }
        if (!id) id = m_state.table.Lookup(Utf8ToWide(idFrame));
        if (!id) continue;
        std::optional<TopicValue> value;
        if (!complete) value = NumberOrText(valueFrame);
        WString first;
        const bool ok = m_state.table.Change(*id, [&](TopicData& topic) {
          if (value) topic.value = std::move(*value);
          else first = topic.FirstString();
        });
        if (!ok) continue;
        ++taken;
        notify.Arm();
        if (complete && !first.empty()) finals.emplace_back(WideToUtf8(first), &valueFrame);
      }
    } catch (const std::exception& e) {
      failure = e.what();  // the changes made so far stay and are announced
    }

    // Final values first, so a refresh never finds a topic whose value has
    // not reached the subscribers yet.
    m_channel.BroadcastFinals(finals);
    notify.Now();
    if (failure) {
      m_logger.debug("ProcessZmqCommand: bulk command failed: {}", *failure);
      return Error("Internal error");
    }
    return {"OK", std::to_string(taken)};
  }

  ServerState& m_state;
  spdlog::logger& m_logger;
  TransportChannel& m_channel;
  const std::vector<std::string>& m_frames;
};

}  // namespace

void ProcessZmqCommand(ServerState& state, spdlog::logger& logger, TransportChannel& channel,
                       const std::string& clientId, const std::vector<std::string>& frames) {
  Reply reply;
  try {
    reply = CommandRun(state, logger, channel, frames).Execute();
  } catch (const std::exception& e) {
    // Logging can throw as well; catching that here makes sure the client still gets its reply.
    try {
      logger.debug("ProcessZmqCommand: command failed: {}", e.what());
    } catch (...) {
    }
    reply = Error("Internal error");
  } catch (...) {
    reply = Error("Internal error");
  }
  // The only place a reply is sent, so success and failure both yield a single answer.
  channel.SendResponse(clientId, reply.status, reply.message);
}

}  // namespace ombrel::rtd
