/*
 * Passes commands from calling threads to one worker thread that owns the ZeroMQ socket. Callers
 * queue a command as ready or delayed under m_mutex and wake the worker, which the first command
 * starts. The worker sends what is due, matches replies to commands by position, and then reports
 * an outcome through Finish or queues another try through RetryOrFail. The mutex is not held
 * during sends, receives, observer calls or the join. After Shutdown, Start must come before new
 * commands are accepted.
 */
#include "addin/rtd/zmq_rtd_client.h"

#include <algorithm>
#include <future>
#include <string_view>

#include "addin/shell/default_log.h"
#include "common/log_preview.h"
#include "common/rtd_endpoints.h"
#include "zmq.hpp"

namespace ombrel {
namespace {

int ModuleAnchor;

bool Starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

ZmqRtdClient& ZmqRtdClient::Instance() {
  static ZmqRtdClient instance(kRtdCommandEndpoint);
  return instance;
}

ZmqRtdClient::ZmqRtdClient(std::string endpoint, RtdClientTimings timings)
    : m_endpoint(std::move(endpoint)), m_timings(timings) {}

ZmqRtdClient::~ZmqRtdClient() {
  // Only a client that was never shut down still runs here; its module pin
  // keeps this out of the loader lock.
  if (m_thread.joinable()) Shutdown();
}

// Finish calls a copy, so the old observer may still be running when this returns; what it
// captures must outlive that call.
void ZmqRtdClient::SetDirtyObserver(DirtyObserver observer) {
  std::lock_guard lock(m_mutex);
  m_observer = std::move(observer);
}

// Starts the worker if there is none. The new thread first takes m_mutex, so it waits until the
// caller lets go. On failure the pin is given back but a created context stays, and the next
// command tries again.
bool ZmqRtdClient::EnsureThread() {
  if (m_thread.joinable()) return true;
  try {
    if (!m_context) {
      m_context = std::make_unique<zmq::context_t>(1, 1023);
      DefaultLog(spdlog::level::debug, "[ZmqRtdClient] Created ZeroMQ context");
    }
    m_pin = platform::PinModule(&ModuleAnchor);
    m_thread = std::thread([this] { Run(); });
    return true;
  } catch (const std::exception& e) {
    DefaultLog(spdlog::level::err, "[ZmqRtdClient] Failed to connect: {}", e.what());
    platform::UnpinModule(m_pin);
    m_pin = nullptr;
    return false;
  }
}

bool ZmqRtdClient::SendDirtyComplete(const std::string& topic, std::chrono::milliseconds after) {
  std::lock_guard lock(m_mutex);
  if (!m_accepting || !EnsureThread()) return false;
  const bool now = after.count() <= 0;
  // Merges immediate sends only; a delayed "D" is queued regardless. The worker erases the topic
  // when it takes the command, so a "D" requested after that is queued anew.
  if (now && !m_readyTopics.insert(topic).second) return true;  // the queued "D" serves both
  Command command;
  command.frames = {"D", topic, std::string()};
  command.topic = topic;
  const Clock::time_point due = Clock::now() + after;
  command.retryUntil = due + m_timings.retryFor;
  command.nextDelay = m_timings.firstRetryDelay;
  if (now) {
    m_ready.push_back(std::move(command));
  } else {
    m_delayed.emplace(due, std::move(command));
  }
  m_wake.notify_one();
  return true;
}

// Must not be called on the worker thread, for example from the observer: the worker itself
// fulfils the promise, so get() would wait for ever. The promise is shared because std::function
// needs a copyable target.
bool ZmqRtdClient::SendCommand(std::vector<std::string> frames) {
  if (frames.empty()) return false;
  auto outcome = std::make_shared<std::promise<bool>>();
  std::future<bool> result = outcome->get_future();
  {
    std::lock_guard lock(m_mutex);
    if (!m_accepting || !EnsureThread()) return false;
    Command command;
    command.frames = std::move(frames);
    command.retryUntil = Clock::now();
    command.done = [outcome](bool ok) { outcome->set_value(ok); };
    m_ready.push_back(std::move(command));
    m_wake.notify_one();
  }
  return result.get();
}

void ZmqRtdClient::Start() {
  std::lock_guard lock(m_mutex);
  m_accepting = true;
}

void ZmqRtdClient::Shutdown() {
  std::thread thread;
  {
    std::lock_guard lock(m_mutex);
    m_accepting = false;
    m_stop = true;
    // Moved out so that the join runs without the mutex, which the worker still takes while it
    // winds down. It also leaves m_thread empty, so EnsureThread can start a new thread after
    // Start.
    thread = std::move(m_thread);
    if (m_context) m_context->shutdown();  // a blocked send or receive ends at once
  }
  m_wake.notify_all();
  if (thread.joinable()) thread.join();  // the thread closes its socket and fails what was left
  std::lock_guard lock(m_mutex);
  m_context.reset();  // terminates: no socket is open any more
  m_stop = false;
  platform::UnpinModule(m_pin);
  m_pin = nullptr;
}

// The worker may still use its raw context pointer after this, so the context object is given up
// rather than deleted. Detaching leaves m_thread not joinable, which keeps the destructor from
// calling Shutdown.
void ZmqRtdClient::ReleaseForUnload() noexcept {
  std::lock_guard lock(m_mutex);
  m_accepting = false;
  m_stop = true;
  if (m_context) {
    m_context->shutdown();
    (void)m_context.release();  // terminating would wait for ZeroMQ's threads
  }
  if (m_thread.joinable()) m_thread.detach();
  m_wake.notify_all();
}

void ZmqRtdClient::Finish(Command& command, bool ok) {
  if (command.done) command.done(ok);
  if (command.topic.empty()) return;
  DirtyObserver observer;
  {
    std::lock_guard lock(m_mutex);
    // Copied under the lock and called without it, so the observer can call SendDirtyComplete,
    // which locks the same non-recursive mutex.
    observer = m_observer;
  }
  if (observer) observer(command.topic, ok);
}

// Gives up once the next try would fall after retryUntil. With the defaults the pauses are 10, 20,
// 40 ms and so on up to 500. With a silent server each try also costs the 1000 ms reply time-out:
// sends go out at about 0, 1010, 2030, 3070 and 4150 ms, and at 5150 the next would be due at
// 5310, past 5000. No wake-up is needed, as the worker runs this and looks at m_delayed before it
// sleeps.
void ZmqRtdClient::RetryOrFail(Command command, const char* reason) {
  const Clock::time_point due = Clock::now() + command.nextDelay;
  if (command.topic.empty() || due > command.retryUntil) {
    DefaultLog(spdlog::level::warn, "[ZmqRtdClient] Command {} '{}' failed: {}", LogPreview(command.frames.front()),
               LogPreview(command.topic), reason);
    Finish(command, false);
    return;
  }
  command.nextDelay = std::min(command.nextDelay * 2, m_timings.maxRetryDelay);
  std::lock_guard lock(m_mutex);
  m_delayed.emplace(due, std::move(command));
}

void ZmqRtdClient::FailAll(std::deque<InFlight>& inFlight) {
  for (InFlight& f : inFlight) Finish(f.command, false);
  inFlight.clear();
  std::deque<Command> ready;
  std::multimap<Clock::time_point, Command> delayed;
  {
    std::lock_guard lock(m_mutex);
    ready.swap(m_ready);
    delayed.swap(m_delayed);
    // A topic left here would make SendDirtyComplete report success after a restart without
    // queueing anything.
    m_readyTopics.clear();
  }
  for (Command& c : ready) Finish(c, false);
  for (auto& [due, c] : delayed) Finish(c, false);
}

void ZmqRtdClient::Run() {
  zmq::context_t* context;
  {
    std::lock_guard lock(m_mutex);
    context = m_context.get();
  }
  std::unique_ptr<zmq::socket_t> socket;
  std::deque<InFlight> inFlight;
  std::deque<Command> toSend;  // taken from the queue, not yet sent
  // After a time-out the socket goes: replies still on their way to it are dropped.
  const auto dropSocket = [&] {
    socket.reset();
    std::deque<InFlight> unanswered;
    unanswered.swap(inFlight);
    for (InFlight& f : unanswered) RetryOrFail(std::move(f.command), "no response from the RTD server");
    // Emptying toSend also ends the send loop when that loop called this. A command without a
    // topic fails here at once.
    while (!toSend.empty()) {
      RetryOrFail(std::move(toSend.front()), "not sent");
      toSend.pop_front();
    }
  };
  for (;;) {
    try {
      {
        std::unique_lock lock(m_mutex);
        for (;;) {
          if (m_stop) break;
          const Clock::time_point now = Clock::now();
          while (!m_delayed.empty() && m_delayed.begin()->first <= now) {
            m_ready.push_back(std::move(m_delayed.begin()->second));
            m_delayed.erase(m_delayed.begin());
          }
          if (!m_ready.empty() && inFlight.size() < m_timings.window) break;
          // With replies outstanding the thread goes on to the receive instead of sleeping. m_wake
          // can't interrupt that, so a command queued meanwhile waits until the receive ends.
          if (!inFlight.empty()) break;
          if (m_delayed.empty()) {
            m_wake.wait(lock);
          } else {
            m_wake.wait_until(lock, m_delayed.begin()->first);
          }
        }
        if (m_stop) break;
        while (!m_ready.empty() && inFlight.size() + toSend.size() < m_timings.window) {
          Command& c = m_ready.front();
          if (!c.topic.empty()) m_readyTopics.erase(c.topic);
          toSend.push_back(std::move(c));
          m_ready.pop_front();
        }
      }
      while (!toSend.empty()) {
        Command command = std::move(toSend.front());
        toSend.pop_front();
        if (!socket) {
          try {
            auto s = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::dealer);
            // Closing then discards unsent messages, so terminating the context doesn't wait for
            // an absent server.
            s->set(zmq::sockopt::linger, 0);
            s->set(zmq::sockopt::sndtimeo, static_cast<int>(m_timings.sendTimeout.count()));
            s->set(zmq::sockopt::rcvtimeo, static_cast<int>(m_timings.replyTimeout.count()));
            s->connect(m_endpoint);
            socket = std::move(s);
            DefaultLog(spdlog::level::info, "[ZmqRtdClient] Connected DEALER socket to {}", m_endpoint);
          } catch (const zmq::error_t& e) {
            if (e.num() == ETERM) throw;
            DefaultLog(spdlog::level::err, "[ZmqRtdClient] Failed to connect: {}", e.what());
            RetryOrFail(std::move(command), "no connection");
            continue;
          }
        }
        // Entered before sending, so that after a failed or throwing send dropSocket finds the
        // command in inFlight.
        inFlight.push_back({std::move(command), Clock::now() + m_timings.replyTimeout});
        const std::vector<std::string>& frames = inFlight.back().command.frames;
        bool sent = true;
        for (size_t i = 0; i < frames.size() && sent; ++i) {
          const bool last = i + 1 == frames.size();
          sent = socket->send(zmq::buffer(frames[i]), last ? zmq::send_flags::none : zmq::send_flags::sndmore)
                     .has_value();
          if (!sent) DefaultLog(spdlog::level::err, "[ZmqRtdClient] Failed to send frame {}", i);
        }
        // A message sent in part leaves only a new socket clean.
        if (!sent) dropSocket();
      }
      if (inFlight.empty()) continue;

      // Waits only for what is left of the oldest command's time. The floor at 0 matters: ZeroMQ
      // takes -1 as no limit, while 0 still picks up a reply that has already arrived.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(inFlight.front().replyBy - Clock::now());
      socket->set(zmq::sockopt::rcvtimeo, static_cast<int>(std::max<long long>(wait.count(), 0)));
      zmq::message_t status, message;
      if (!socket->recv(status)) {
        DefaultLog(spdlog::level::debug, "[ZmqRtdClient] No response from RTD server (may not be started yet, will retry)");
        dropSocket();
        continue;
      }
      bool more = status.more();
      if (more) {
        (void)socket->recv(message);
        more = message.more();
      }
      while (more) {  // a reply of more than two frames: drain it
        zmq::message_t extra;
        (void)socket->recv(extra);
        more = extra.more();
      }
      // The next reply belongs to the oldest command, by position alone; one reply skipped would
      // shift the outcomes of those behind it.
      Command command = std::move(inFlight.front().command);
      inFlight.pop_front();
      const std::string_view statusText(static_cast<const char*>(status.data()), status.size());
      const std::string_view messageText(static_cast<const char*>(message.data()), message.size());
      if (statusText == "OK") {
        Finish(command, true);
      } else if (!command.topic.empty() && Starts(messageText, "Topic not found")) {
        DefaultLog(spdlog::level::debug, "[ZmqRtdClient] Topic '{}' not connected yet, will retry",
                   LogPreview(command.topic));
        RetryOrFail(std::move(command), "topic not connected");
      } else {
        DefaultLog(spdlog::level::warn, "[ZmqRtdClient] Command failed: {}", LogPreview(messageText));
        Finish(command, false);
      }
    } catch (const zmq::error_t& e) {
      if (e.num() == ETERM) break;  // the context was shut down
      DefaultLog(spdlog::level::err, "[ZmqRtdClient] ZeroMQ error: {}", e.what());
      dropSocket();
    } catch (const std::exception& e) {
      DefaultLog(spdlog::level::err, "[ZmqRtdClient] Unexpected exception: {}", e.what());
      dropSocket();
    } catch (...) {
      DefaultLog(spdlog::level::err, "[ZmqRtdClient] Unknown exception");
      dropSocket();
    }
  }
  socket.reset();
  // Placed behind the commands already in flight, so they fail in order; FailAll doesn't read the
  // time given here.
  for (Command& c : toSend) inFlight.push_back({std::move(c), Clock::now()});
  FailAll(inFlight);
}

}  // namespace ombrel
