/*
 * Keeps a queue of results and delivers them over one ZeroMQ dealer socket, waiting for the answer
 * to a command before sending the next. SendDue takes the due results out of the queue, groups
 * them into commands and passes them to SendComplete or SendBulk, which both go through Exchange.
 * Results that were not found or got no answer return to the queue through Retry with a longer
 * pause. A missing answer discards the socket and marks the round silent, so the rest of that
 * round is requeued unsent. Side work may run during a wait and add to the queue.
 */
#include "test_support/worker/result_sender.h"

#include <algorithm>
#include <string_view>

namespace ombrel::worker {

namespace {

constexpr char kNoAnswer[] = "no answer from the RTD server";
constexpr char kTooBig[] = "e:#VALUE!";

// The longer of the two commands of one result: "BC", "1", topic, value.
constexpr size_t kOnePairBytes = 3;

// Frame contents of a "BC": two bytes for the name, the digits of the count, then the pairs. Ten
// pairs of 500 bytes together make 2 + 2 + 500 = 504.
size_t BulkBytes(size_t pairs, size_t pairBytes) { return 2 + std::to_string(pairs).size() + pairBytes; }

RetryPolicy WithinTheCaps(RetryPolicy p) {
  p.maxPairsPerBulk = std::clamp<size_t>(p.maxPairsPerBulk, 1, kRtdMaxBulkPairs);
  p.maxCommandBytes = std::min(p.maxCommandBytes, kRtdMaxCommandBytes);
  return p;
}

}  // namespace

bool FitsInACommand(const std::string& topic, const std::string& value, size_t maxBytes) {
  return kOnePairBytes + topic.size() + value.size() <= maxBytes;
}

ResultSender::ResultSender(zmq::context_t& context, std::string endpoint, RetryPolicy policy,
                           std::shared_ptr<spdlog::logger> logger)
    : m_context(context), m_endpoint(std::move(endpoint)), m_policy(WithinTheCaps(policy)), m_logger(std::move(logger)) {}

void ResultSender::Add(std::string topic, std::string value, Clock::time_point due) {
  // Checked on entry, so that a queued result fits a command by itself and Chunks need not handle
  // one that is too large.
  if (!FitsInACommand(topic, value, m_policy.maxCommandBytes)) {
    m_logger->warn("a result of {} bytes for {} is more than a command carries ({} bytes); sending #VALUE!",
                   value.size(), topic, m_policy.maxCommandBytes);
    value = kTooBig;
  }
  m_pending.push_back({std::move(topic), std::move(value), due, std::nullopt, m_policy.firstPause, false});
}

void ResultSender::WhileWaiting(zmq::socket_t& socket, std::function<void()> work) {
  // Just the address is kept: the socket must outlive the waits that poll it.
  m_sideSocket = &socket;
  m_sideWork = std::move(work);
}

bool ResultSender::AnyDue(Clock::time_point now) const {
  return std::any_of(m_pending.begin(), m_pending.end(), [now](const Queued& p) { return p.due <= now; });
}

std::optional<Clock::time_point> ResultSender::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const Queued& p : m_pending) {
    if (!next || p.due < *next) next = p.due;
  }
  return next;
}

void ResultSender::SendDue(Clock::time_point now) {
  std::vector<Queued> due;
  std::vector<Queued> later;
  for (Queued& p : m_pending) (p.due <= now ? due : later).push_back(std::move(p));
  // The queue is replaced before anything is sent, because Retry and the side work's Add both
  // append to m_pending during the sends.
  m_pending = std::move(later);
  if (due.empty()) return;

  m_silentThisRound = false;
  std::vector<Queued> batch;
  for (Queued& p : due) {
    // The budget runs from here, not from Add, so time spent waiting for the due moment does not
    // count.
    if (!p.firstAttempt) p.firstAttempt = now;
    if (p.singly) {
      SendOne(std::move(p), now);
    } else {
      batch.push_back(std::move(p));
    }
  }
  for (std::vector<Queued>& chunk : Chunks(std::move(batch))) {
    if (chunk.size() == 1) {
      SendOne(std::move(chunk.front()), now);
    } else {
      SendBulk(std::move(chunk), now);
    }
  }
}

std::vector<std::vector<ResultSender::Queued>> ResultSender::Chunks(std::vector<Queued> batch) const {
  std::vector<std::vector<Queued>> chunks;
  size_t pairBytes = 0;
  for (Queued& p : batch) {
    const size_t size = p.topic.size() + p.value.size();
    // A new chunk starts when the current one is full by count or would exceed the byte cap with
    // this pair: with a cap of 1000 pairs, 2500 small results give chunks of 1000, 1000 and 500.
    if (chunks.empty() || chunks.back().size() >= m_policy.maxPairsPerBulk ||
        BulkBytes(chunks.back().size() + 1, pairBytes + size) > m_policy.maxCommandBytes) {
      chunks.emplace_back();
      pairBytes = 0;
    }
    chunks.back().push_back(std::move(p));
    pairBytes += size;
  }
  return chunks;
}

void ResultSender::SendOne(Queued p, Clock::time_point now) {
  // A value above the limit goes as a bulk command of one pair.
  if (p.value.size() <= kLargestComplete) return SendComplete(std::move(p), now);
  std::vector<Queued> one;
  one.push_back(std::move(p));
  SendBulk(std::move(one), now);
}

void ResultSender::SendComplete(Queued p, Clock::time_point now) {
  if (m_silentThisRound) return Retry(std::move(p), now, kNoAnswer);
  ++m_stats.completeCommands;
  const auto reply = Exchange({"C", p.topic, p.value});
  if (!reply) return Retry(std::move(p), now, kNoAnswer);
  if (reply->status == "OK") {
    ++m_stats.delivered;
    m_logger->debug("delivered {} = {}", p.topic, p.value);
    return;
  }
  // Of the refusals, this one is retried, and matched by its first 15 characters so that text may
  // follow. Any other is logged and the result dropped.
  if (std::string_view(reply->message).substr(0, 15) == "Topic not found") {
    ++m_stats.notFound;
    return Retry(std::move(p), now, "Topic not found");
  }
  m_logger->warn("the RTD server refused the result for {}: {} {}", p.topic, reply->status, reply->message);
}

void ResultSender::SendBulk(std::vector<Queued> batch, Clock::time_point now) {
  if (m_silentThisRound) {
    for (Queued& p : batch) Retry(std::move(p), now, kNoAnswer);
    return;
  }
  ++m_stats.bulkCommands;
  std::vector<std::string> frames{"BC", std::to_string(batch.size())};
  for (const Queued& p : batch) {
    frames.push_back(p.topic);
    frames.push_back(p.value);
  }
  const auto reply = Exchange(frames);
  if (!reply) {
    for (Queued& p : batch) Retry(std::move(p), now, kNoAnswer);
    return;
  }
  const std::string expected = std::to_string(batch.size());
  // The message of an "OK" to a bulk command is the number of pairs taken.
  if (reply->status == "OK" && reply->message == expected) {
    m_stats.delivered += batch.size();
    m_logger->debug("delivered {} results in one bulk command", batch.size());
    return;
  }
  if (reply->status == "OK" && reply->message == "0") {
    // Excel has connected none of them yet: the batch is tried again whole.
    m_stats.notFound += batch.size();
    for (Queued& p : batch) Retry(std::move(p), now, "Topic not found");
    return;
  }
  // With a single pair there is nothing left to split. Returning here also keeps SendOne, which
  // sends a large value back to this method, from recursing without end.
  if (batch.size() == 1) {
    m_logger->warn("the RTD server refused the result for {}: {} {}", batch.front().topic, reply->status,
                   reply->message);
    return;
  }
  // Some were taken, and the answer does not say which: each goes alone now,
  // which repeats the final value of those already taken (a harmless repeat).
  m_logger->debug("bulk command took {} of {} results; sending them one by one", reply->message, batch.size());
  for (Queued& p : batch) {
    // The mark stays through retries, so the result does not join a later batch.
    p.singly = true;
    SendOne(std::move(p), now);
  }
}

void ResultSender::Retry(Queued p, Clock::time_point now, const char* why) {
  if (now - *p.firstAttempt >= m_policy.budget) {
    ++m_stats.givenUp;
    m_logger->warn("gave up delivering {} after {} ms: {}", p.topic, m_policy.budget.count(), why);
    return;
  }
  m_logger->debug("{} for {}; trying again in {} ms", why, p.topic, p.pause.count());
  // The pause counts from the start of the round and doubles up to the limit; by default 10, 20,
  // 40, 80, 160, 320, then 500 ms.
  p.due = now + p.pause;
  p.pause = std::min(p.pause * 2, m_policy.longestPause);
  m_pending.push_back(std::move(p));
}

bool ResultSender::AwaitReply(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    zmq::pollitem_t items[] = {{m_socket->handle(), 0, ZMQ_POLLIN, 0},
                               {m_sideSocket != nullptr ? m_sideSocket->handle() : nullptr, 0, ZMQ_POLLIN, 0}};
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounded up, so that a remainder under one millisecond does not become a zero timeout and a
    // busy loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (zmq::poll(items, m_sideSocket != nullptr ? 2 : 1, left) <= 0) return false;
    if ((items[0].revents & ZMQ_POLLIN) != 0) return true;
    // Side work does not extend the deadline, which is fixed before the loop; the reply is looked
    // at first when both sockets have input.
    if ((items[1].revents & ZMQ_POLLIN) != 0) m_sideWork();
  }
}

void ResultSender::ResetSocket() {
  m_socket.reset();
  // One silent server is enough for this round: the rest wait for the next.
  m_silentThisRound = true;
}

std::optional<ResultSender::Reply> ResultSender::Exchange(const std::vector<std::string>& frames) {
  try {
    if (!m_socket) {
      m_socket = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::dealer);
      // Without a linger of zero, closing the context could wait on unsent commands of a discarded
      // socket.
      m_socket->set(zmq::sockopt::linger, 0);
      m_socket->connect(m_endpoint);
    }
    size_t bytes = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
      // With dontwait, an empty result means that the frame could not be queued now. Dropping the
      // socket also drops the frames already handed over, so no half-sent command is continued
      // later.
      if (!m_socket->send(zmq::buffer(frames[i]), flags | zmq::send_flags::dontwait)) {
        ResetSocket();
        return std::nullopt;
      }
      bytes += frames[i].size();
    }
    // Whole MiB count: by default a 5 MiB command waits 2000 + 5 * 250 = 3250 ms, and one below 1
    // MiB waits 2000 ms.
    const auto timeout = m_policy.replyTimeout + m_policy.perMiB * static_cast<int64_t>(bytes / (1024 * 1024));
    if (!AwaitReply(timeout)) {
      // A late answer would be taken for the next command's: start afresh.
      ResetSocket();
      return std::nullopt;
    }
    std::vector<std::string> parts;
    zmq::message_t msg;
    do {
      if (!m_socket->recv(msg, zmq::recv_flags::dontwait)) break;
      parts.push_back(msg.to_string());
    } while (msg.more());
    // An answer is exactly a status and a message; any other shape is treated like silence.
    if (parts.size() != 2) {
      ResetSocket();
      return std::nullopt;
    }
    return Reply{parts[0], parts[1]};
  } catch (const zmq::error_t& e) {
    m_logger->warn("RTD command channel: {}", e.what());
    ResetSocket();
    return std::nullopt;
  }
}

}  // namespace ombrel::worker
