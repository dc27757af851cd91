// The test worker's sender against a stand-in RTD server that takes every
// result: how results are split into commands, and what goes instead of a
// result that no command can carry.
#include "test_support/worker/result_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/test_support/log_line_counter.h"
#include "tests/test_support/zmq_message.h"

namespace ombrel::worker {
namespace {

using namespace std::chrono_literals;

// A ROUTER that answers every command as a server that took all its results.
class TakingServer {
 public:
  // Binds and reads back the endpoint before the thread starts; from then on only Serve touches
  // the socket, since a ZeroMQ socket must not be used from two threads at once.
  TakingServer() : m_router(m_context, zmq::socket_type::router) {
    m_router.set(zmq::sockopt::linger, 0);
    // A receive gives up after 50 ms, so Serve looks at m_stop again even when no command comes;
    // otherwise the join in the destructor could wait forever.
    m_router.set(zmq::sockopt::rcvtimeo, 50);
    m_router.bind("tcp://127.0.0.1:*");
    // The wildcard port as bound, which is what a sender can connect to.
    m_endpoint = m_router.get(zmq::sockopt::last_endpoint);
    m_thread = std::thread([this] { Serve(); });
  }
  ~TakingServer() {
    // Serve uses the socket, the mutex and the list, so the thread must have ended before they are
    // destroyed.
    m_stop.store(true);
    m_thread.join();
  }
  const std::string& Endpoint() const { return m_endpoint; }
  // Each command's frames, without the identity.
  std::vector<std::vector<std::string>> Commands() {
    std::lock_guard lock(m_mutex);
    return m_commands;
  }

 private:
  void Serve() {
    while (!m_stop.load()) {
      std::vector<std::string> frames = ombrel::testing::ReceiveMessage(m_router);
      // A timed-out receive ends up here too: a command needs the identity and at least one frame
      // more.
      if (frames.size() < 2) continue;
      const std::string identity = frames.front();
      frames.erase(frames.begin());
      // A bulk complete is "BC", a count, then topic and value in turn, so 8 frames answer "3".
      // The number comes from the frames that arrived, not from the count frame. Other commands
      // get an empty message.
      const std::string message = frames[0] == "BC" ? std::to_string((frames.size() - 2) / 2) : "";
      {
        // Recorded before the answer goes out, so a sender that has its answer finds its command
        // in Commands().
        std::lock_guard lock(m_mutex);
        m_commands.push_back(std::move(frames));
      }
      // The ROUTER uses this first frame to pick the peer and does not pass it on; the peer gets
      // the status and the message.
      m_router.send(zmq::buffer(identity), zmq::send_flags::sndmore);
      m_router.send(zmq::buffer(std::string("OK")), zmq::send_flags::sndmore);
      m_router.send(zmq::buffer(message), zmq::send_flags::none);
    }
  }

  // Declared before the socket so that it is destroyed after it: closing a context waits for its
  // sockets.
  zmq::context_t m_context{1};
  zmq::socket_t m_router;
  std::string m_endpoint;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<std::vector<std::string>> m_commands;
  std::thread m_thread;
};

struct Result {
  std::string topic;
  std::string value;
  bool operator==(const Result&) const = default;
};

// The results the commands carried, in order, and each command's bytes.
std::vector<Result> Carried(const std::vector<std::vector<std::string>>& commands, std::vector<size_t>* sizes) {
  std::vector<Result> results;
  for (const auto& c : commands) {
    size_t bytes = 0;
    // Counts every frame, the command's name and the count included, as the byte limit in these
    // tests does.
    for (const auto& f : c) bytes += f.size();
    sizes->push_back(bytes);
    if (c[0] == "C") {
      results.push_back({c[1], c[2]});
    } else {
      // Pairs start after "BC" and the count: topics at 2, 4, 6, each value one further.
      for (size_t i = 2; i + 1 < c.size(); i += 2) results.push_back({c[i], c[i + 1]});
    }
  }
  return results;
}

class ResultSenderTest : public ::testing::Test {
 protected:
  ResultSender MakeSender(RetryPolicy policy) {
    return ResultSender(context, server.Endpoint(), policy, logger);
  }
  // Sends everything due (each command waits for its answer); the commands
  // the server took.
  std::vector<std::vector<std::string>> SendAll(ResultSender& sender) {
    sender.SendDue(Clock::now());
    // Nothing may be left for a later try, or the commands returned would not be the whole story.
    EXPECT_EQ(sender.Pending(), 0u);
    return server.Commands();
  }

  TakingServer server;
  zmq::context_t context{1};
  std::shared_ptr<ombrel::testing::LineCounter> lines = std::make_shared<ombrel::testing::LineCounter>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("sender", lines);
};

// Both limits come into play. The first values are small enough for the count of 3 to bind. The
// value of 185 bytes must travel alone: with its topic, "BC" and "1" it makes 190 bytes, and the
// pair before it (12 bytes) or after it (22 bytes) would pass 200.
TEST_F(ResultSenderTest, ResultsDueTogetherAreSplitByCountAndByBytesInTheirOrder) {
  RetryPolicy policy;
  policy.maxPairsPerBulk = 3;
  policy.maxCommandBytes = 200;
  ResultSender sender = MakeSender(policy);
  std::vector<Result> sent;
  const size_t sizes[] = {10, 10, 10, 10, 150, 10, 185, 20, 20, 20, 20, 20, 1};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // Each value repeats a letter of its own, so a value that lands under another topic shows.
    sent.push_back({"t" + std::to_string(i), std::string(sizes[i], static_cast<char>('a' + i))});
    sender.Add(sent.back().topic, sent.back().value, Clock::now());
  }
  const auto commands = SendAll(sender);
  std::vector<size_t> bytes;
  EXPECT_EQ(Carried(commands, &bytes), sent);
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_LE(bytes[i], 200u) << "command " << i;
    // Only bulk commands are checked for their count, since a result that travels alone may go as
    // a "C".
    if (commands[i][0] == "BC") {
      EXPECT_LE(commands[i].size(), 2u + 2 * 3) << "command " << i;
    }
  }
  EXPECT_EQ(sender.Stats().delivered, sent.size());
  // No value was replaced for its size; the next test counts the same words when one is.
  EXPECT_EQ(lines->Count("more than a command carries"), 0);
}

TEST_F(ResultSenderTest, AResultNoCommandCanCarryIsSentAsValueErrorAndTheOthersAsThemselves) {
  RetryPolicy policy;
  policy.maxCommandBytes = 100;
  ResultSender sender = MakeSender(policy);
  sender.Add("a", "s:small", Clock::now());
  sender.Add("big", std::string(95, 'x'), Clock::now());  // "BC", "1", topic and value: 101 bytes
  sender.Add("fits", std::string(93, 'y'), Clock::now());  // 100 bytes
  const auto commands = SendAll(sender);
  std::vector<size_t> bytes;
  // The error stands in the place of the value it replaces, so order is kept. The limit is
  // inclusive: "fits" makes exactly 100 bytes in a bulk of its own.
  EXPECT_EQ(Carried(commands, &bytes),
            (std::vector<Result>{{"a", "s:small"}, {"big", "e:#VALUE!"}, {"fits", std::string(93, 'y')}}));
  // The log gives the size of the value alone, 95 bytes, not the 101 of the command.
  EXPECT_EQ(lines->Count("a result of 95 bytes for big is more than a command carries (100 bytes)"), 1);
}

TEST_F(ResultSenderTest, ALoneLargeResultGoesAsABulkCompleteAndASmallOneAsAComplete) {
  ResultSender sender = MakeSender({});
  sender.Add("small", std::string(kLargestComplete, 's'), Clock::now());
  // Sent before the second result is added; due together, the two could share one bulk command.
  sender.SendDue(Clock::now());
  sender.Add("large", std::string(kLargestComplete + 1, 'l'), Clock::now());
  const auto commands = SendAll(sender);
  // The server's list runs from its start, so it holds the command of the earlier SendDue too.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0][0], "C");
  EXPECT_EQ(commands[1], (std::vector<std::string>{"BC", "1", "large", std::string(kLargestComplete + 1, 'l')}));
  EXPECT_EQ(sender.Stats().delivered, 2u);
}

}  // namespace
}  // namespace ombrel::worker
