#pragma once
// Delivers results to the RTD server's command socket: one result as "C",
// several due at once as "BC", in as many commands as the server's caps on
// one command need. A topic that Excel has not connected yet ("Topic not
// found") or a server that does not answer is tried again with a growing
// pause until a time budget runs out.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rtd_command_limits.h"
#include "spdlog/logger.h"
#include "zmq.hpp"

namespace ombrel::worker {

using Clock = std::chrono::steady_clock;

// A "C" makes the server keep a copy of its value for Excel (and, for a topic
// not connected yet, within a bound it shares with every other result): a
// larger result goes as a "BC", whose value the server only broadcasts.
inline constexpr size_t kLargestComplete = 64 * 1024;

// Whether one command can carry `value` for `topic`.
bool FitsInACommand(const std::string& topic, const std::string& value, size_t maxBytes = kRtdMaxCommandBytes);

struct RetryPolicy {
  std::chrono::milliseconds firstPause{10};
  std::chrono::milliseconds longestPause{500};
  std::chrono::milliseconds budget{30000};        // from a result's first attempt
  // The wait for a command's answer: this, and perMiB for each MiB the
  // command carries (a large command takes a while to cross).
  std::chrono::milliseconds replyTimeout{2000};
  std::chrono::milliseconds perMiB{250};
  size_t maxPairsPerBulk = 1000;                  // at most kRtdMaxBulkPairs
  size_t maxCommandBytes = kRtdMaxCommandBytes;   // at most that
};

struct SenderStats {
  size_t completeCommands = 0;  // "C" sent
  size_t bulkCommands = 0;      // "BC" sent
  size_t delivered = 0;         // results the server took
  size_t notFound = 0;          // answers "Topic not found"
  size_t givenUp = 0;
};

class ResultSender {
 public:
  ResultSender(zmq::context_t& context, std::string endpoint, RetryPolicy policy,
               std::shared_ptr<spdlog::logger> logger);

  // Queues a result, to be sent at `due`; one that no command can carry is
  // sent as #VALUE!.
  void Add(std::string topic, std::string value, Clock::time_point due);
  // Sends every result that is due, then queues the retries.
  void SendDue(Clock::time_point now);
  std::optional<Clock::time_point> NextDue() const;
  bool AnyDue(Clock::time_point now) const;
  // While a command waits for the server's reply, `work` runs whenever
  // `socket` has input, so that the wait overlaps other work. `work` may Add.
  void WhileWaiting(zmq::socket_t& socket, std::function<void()> work);
  size_t Pending() const { return m_pending.size(); }
  const SenderStats& Stats() const { return m_stats; }

 private:
  struct Queued {
    std::string topic;
    std::string value;
    Clock::time_point due;
    std::optional<Clock::time_point> firstAttempt;
    std::chrono::milliseconds pause{0};
    bool singly = false;  // a bulk command took only part of its batch: sent alone from then on
  };
  struct Reply {
    std::string status;
    std::string message;
  };

  std::optional<Reply> Exchange(const std::vector<std::string>& frames);
  // Waits for the reply to the command just sent, doing the side work
  // meanwhile; false when none came within `timeout`.
  bool AwaitReply(std::chrono::milliseconds timeout);
  void ResetSocket();
  // Splits `batch`, in order, into as many as one command carries each.
  std::vector<std::vector<Queued>> Chunks(std::vector<Queued> batch) const;
  void SendOne(Queued p, Clock::time_point now);
  void SendComplete(Queued p, Clock::time_point now);
  void SendBulk(std::vector<Queued> batch, Clock::time_point now);
  void Retry(Queued p, Clock::time_point now, const char* why);

  zmq::context_t& m_context;
  std::string m_endpoint;
  RetryPolicy m_policy;
  std::shared_ptr<spdlog::logger> m_logger;
  std::unique_ptr<zmq::socket_t> m_socket;
  std::vector<Queued> m_pending;
  zmq::socket_t* m_sideSocket = nullptr;
  std::function<void()> m_sideWork;
  bool m_silentThisRound = false;
  SenderStats m_stats;
};

}  // namespace ombrel::worker
