#include "test_support/worker/worker_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "test_support/worker/request.h"
#include "test_support/worker/result_sender.h"
#include "test_support/worker/value_text.h"
#include "test_support/worker/worker_functions.h"
#include "zmq.hpp"

namespace ombrel::worker {

namespace {

using namespace std::chrono_literals;

// Bounds one batch, so that a steady stream of requests cannot keep SendDue from running.
constexpr size_t kMaxBatch = 1000;
constexpr auto kIdlePoll = 100ms;  // how often the stop flag is looked at

// Gives nothing when no message is waiting. Only the first receive avoids blocking: ZeroMQ
// delivers a multipart message whole, so the other frames are already there.
std::optional<std::vector<std::string>> ReceiveMessage(zmq::socket_t& socket) {
  std::vector<std::string> frames;
  zmq::message_t msg;
  if (!socket.recv(msg, zmq::recv_flags::dontwait)) return std::nullopt;
  frames.push_back(msg.to_string());
  while (msg.more()) {
    if (!socket.recv(msg, zmq::recv_flags::none)) break;
    frames.push_back(msg.to_string());
  }
  return frames;
}

// Rounds up: with 0.4 ms left, rounding down would give a wait of 0 and make the loop spin until
// the time is reached.
std::chrono::milliseconds Until(Clock::time_point t, Clock::time_point now) {
  return t <= now ? 0ms : std::chrono::ceil<std::chrono::milliseconds>(t - now);
}

class Worker {
 public:
  Worker(const WorkerOptions& options, std::shared_ptr<spdlog::logger> logger)
      : m_options(options),
        m_logger(std::move(logger)),
        m_context(1),
        m_backend(m_context, zmq::socket_type::dealer),
        m_sender(m_context, options.rtdEndpoint, Policy(options), m_logger) {
    m_backend.set(zmq::sockopt::linger, 0);
    m_backend.connect(options.backendEndpoint);
    m_sender.WhileWaiting(m_backend, [this] { ServeQueued(); });
  }

  void Run(const std::atomic<bool>& stop) {
    const auto started = Clock::now();
    const std::optional<Clock::time_point> deadline =
        m_options.timeLimit ? std::optional(started + *m_options.timeLimit) : std::nullopt;
    while (!stop.load()) {
      auto now = Clock::now();
      if (deadline && now >= *deadline) {
        m_logger->info("time limit reached");
        break;
      }
      auto wait = std::chrono::milliseconds(kIdlePoll);
      if (auto due = m_sender.NextDue()) wait = std::min(wait, Until(*due, now));
      if (deadline) wait = std::min(wait, Until(*deadline, now));
      try {
        zmq::pollitem_t item{m_backend.handle(), 0, ZMQ_POLLIN, 0};
        // Results already due go first: the requests queued meanwhile are
        // served while the server takes them.
        if (zmq::poll(&item, 1, wait) > 0 && !m_sender.AnyDue(Clock::now())) ReceiveBatch();
      } catch (const zmq::error_t& e) {
        if (e.num() != EINTR) throw;
        continue;  // a signal: the stop flag is looked at first
      }
      m_sender.SendDue(Clock::now());
    }
    const auto& s = m_sender.Stats();
    m_logger->info("stopping: {} requests, {} results delivered, {} pending, {} given up", m_requests, s.delivered,
                   m_sender.Pending(), s.givenUp);
  }

 private:
  static RetryPolicy Policy(const WorkerOptions& options) {
    RetryPolicy p;
    p.budget = options.retryBudget;
    return p;
  }

  // Takes every request already queued and, with a gather time, those that
  // arrive within it, so that results due together leave in one command.
  void ReceiveBatch() {
    // The window is fixed when the batch begins and later arrivals do not extend it. With a gather
    // time of 0 the loop ends at the first empty receive.
    const auto gatherEnd = Clock::now() + m_options.gather;
    size_t taken = 0;
    while (taken < kMaxBatch) {
      auto frames = ReceiveMessage(m_backend);
      if (!frames) {
        const auto now = Clock::now();
        if (now >= gatherEnd) break;
        zmq::pollitem_t item{m_backend.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, Until(gatherEnd, now)) <= 0) break;
        continue;
      }
      ++taken;
      Serve(*frames);
    }
  }

  // Serves the requests already queued, without waiting for more.
  void ServeQueued() {
    for (size_t taken = 0; taken < kMaxBatch; ++taken) {
      auto frames = ReceiveMessage(m_backend);
      if (!frames) break;
      Serve(*frames);
    }
  }

  void Serve(const std::vector<std::string>& frames) {
    ++m_requests;
    std::string why;
    const auto request = ParseRequest(frames, &why);
    if (!request) {
      m_logger->warn("dropped a request: {}", why);
      return;
    }
    m_logger->debug("request {} {} with {} argument(s)", request->function, request->topic, request->arguments.size());
    Outcome outcome = Compute(*request);
    std::string whyNot;
    auto text = WriteValueText(outcome.value, &whyNot);
    if (!text) {
      m_logger->warn("{} for {}: its result cannot be written ({}); answering #VALUE!", request->function,
                     request->topic, whyNot);
      text = "e:#VALUE!";
    } else if (!FitsInACommand(request->topic, *text)) {
      m_logger->warn("{} for {}: its result of {} bytes is more than a command to the RTD server carries ({} bytes); "
                     "answering #VALUE!", request->function, request->topic, text->size(), kRtdMaxCommandBytes);
      text = "e:#VALUE!";
    }
    m_sender.Add(request->topic, std::move(*text), Clock::now() + outcome.delay);
  }

  // Every path gives an Outcome, so a request with a topic is always answered. One malformed
  // argument is enough to skip the function call.
  Outcome Compute(const Request& request) {
    if (!request.fault.empty()) {
      m_logger->warn("request {} for {}: {}; answering #VALUE!", request.function, request.topic, request.fault);
      return {Value::Error("#VALUE!"), {}};
    }
    std::vector<Value> arguments;
    for (size_t i = 0; i < request.arguments.size(); ++i) {
      auto value = ParseValueText(request.arguments[i]);
      if (!value) {
        m_logger->warn("request {} for {}: argument {} is malformed; answering #VALUE!", request.function,
                       request.topic, i + 1);
        return {Value::Error("#VALUE!"), {}};
      }
      arguments.push_back(std::move(*value));
    }
    return CallWorkerFunction(request.function, arguments, m_options.name);
  }

  // Held by reference: the options must outlive the worker, as they do in RunWorker.
  const WorkerOptions& m_options;
  std::shared_ptr<spdlog::logger> m_logger;
  // Declared before the socket and the sender so that it is destroyed after them; closing a
  // context waits until its sockets are closed.
  zmq::context_t m_context;
  zmq::socket_t m_backend;
  ResultSender m_sender;
  size_t m_requests = 0;
};

}  // namespace

// A ZeroMQ error thrown while the loop runs also gives 1. Exceptions of other types pass through
// to the caller.
int RunWorker(const WorkerOptions& options, const std::atomic<bool>& stop, std::shared_ptr<spdlog::logger> logger) {
  try {
    Worker worker(options, logger);
    logger->info("serving requests from {}, results to {}", options.backendEndpoint, options.rtdEndpoint);
    worker.Run(stop);
    return 0;
  } catch (const zmq::error_t& e) {
    logger->error("ZeroMQ: {}", e.what());
    return 1;
  }
}

}  // namespace ombrel::worker
