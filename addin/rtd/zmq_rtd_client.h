#pragma once
// ZmqRtdClient: the add-in's side of the RTD server's command channel. The
// one command the add-in sends is "D" (dirty): a result is cached, Excel
// should refresh the topic. Commands are queued and sent by the client's own
// thread on one DEALER socket, so no caller waits for the server:
// - a "D" the server does not answer at all, or answers "Topic not found", is
//   sent again, with growing pauses, until `retryFor` after it was queued (the
//   server keeps a "D" for a topic Excel has not connected yet and answers it
//   "OK" with "Pending", so that is not retried);
// - after a reply time-out the socket is closed and a new one made, so a
//   reply that arrives late is never read as the answer to a later command;
// - several commands are in flight at once; replies come back in order.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/platform.h"

namespace zmq {
class context_t;
}

namespace ombrel {

struct RtdClientTimings {
  std::chrono::milliseconds sendTimeout{1000};
  std::chrono::milliseconds replyTimeout{1000};
  std::chrono::milliseconds retryFor{5000};
  std::chrono::milliseconds firstRetryDelay{10};
  std::chrono::milliseconds maxRetryDelay{500};
  size_t window = 64;  // commands sent and not yet answered
};

class ZmqRtdClient {
 public:
  // The add-in's client of the server's fixed command endpoint.
  static ZmqRtdClient& Instance();

  explicit ZmqRtdClient(std::string endpoint, RtdClientTimings timings = {});
  ~ZmqRtdClient();
  ZmqRtdClient(const ZmqRtdClient&) = delete;
  ZmqRtdClient& operator=(const ZmqRtdClient&) = delete;

  // Told each "D"'s outcome on the client's thread (true: answered "OK").
  using DirtyObserver = std::function<void(const std::string& topic, bool ok)>;
  void SetDirtyObserver(DirtyObserver observer);

  // Queues "D" for the topic (UTF-8), to be sent `after` from now, unless one
  // is queued to go at once and not yet sent; false when the client is shut down.
  bool SendDirtyComplete(const std::string& topic, std::chrono::milliseconds after = {});
  // Sends one command and waits for its outcome: true when the server
  // answered "OK". Not retried.
  bool SendCommand(std::vector<std::string> frames);

  // Accepting commands again after a Shutdown.
  void Start();
  // Stops the thread, closes the socket and terminates the context, waiting
  // for them (not under the loader lock); queued commands fail.
  void Shutdown();
  // The unload path's release: asks the thread to stop and leaves the context
  // (and the module pin that keeps ZeroMQ's code mapped). Never blocks.
  void ReleaseForUnload() noexcept;

 private:
  using Clock = std::chrono::steady_clock;
  struct Command {
    std::vector<std::string> frames;
    std::string topic;  // a "D"'s topic; empty for other commands
    Clock::time_point retryUntil;
    std::chrono::milliseconds nextDelay{0};
    std::function<void(bool)> done;
  };
  struct InFlight {
    Command command;
    Clock::time_point replyBy;
  };

  void Run();
  bool EnsureThread();  // mutex held
  void Finish(Command& command, bool ok);
  void RetryOrFail(Command command, const char* reason);
  void FailAll(std::deque<InFlight>& inFlight);

  const std::string m_endpoint;
  const RtdClientTimings m_timings;

  std::mutex m_mutex;  // everything below
  std::condition_variable m_wake;
  bool m_accepting = true;
  bool m_stop = false;
  std::deque<Command> m_ready;
  std::unordered_set<std::string> m_readyTopics;
  std::multimap<Clock::time_point, Command> m_delayed;
  std::unique_ptr<zmq::context_t> m_context;
  std::thread m_thread;
  platform::ModuleHandle m_pin = nullptr;
  DirtyObserver m_observer;
};

}  // namespace ombrel
