#include "rtd_server/core/zmq_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "rtd_server/core/tarvello_logger.h"
#include "spdlog/sinks/base_sink.h"
#include "zmq.hpp"
#include "tests/test_support/log_line_counter.h"
#include "tests/test_support/zmq_message.h"

namespace ombrel::rtd {
namespace {

using namespace std::chrono_literals;
using ombrel::testing::LineCounter;

constexpr char kAnyPort[] = "tcp://127.0.0.1:*";

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Echoes the command frame as the reply's message and records the calls. The
// record is shared with the callback, which the detached router thread may
// still run after the transport is gone.
struct EchoTransport {
  struct Record {
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
  };
  explicit EchoTransport(ZmqTransport::Limits limits = {}) : transport(MakeTarvelloLogger(), limits) {
    transport.SetCommandCallback([record = record](TransportChannel& channel, const std::string& id,
                                                   const std::vector<std::string>& frames) {
      {
        std::lock_guard lock(record->mutex);
        record->calls.push_back(frames);
      }
      channel.SendResponse(id, "OK", frames.empty() ? "" : frames[0]);
    });
  }
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lock(record->mutex);
    return record->calls;
  }
  std::shared_ptr<Record> record = std::make_shared<Record>();
  ZmqTransport transport;
};

struct Client {
  explicit Client(const std::string& endpoint) : dealer(context, zmq::socket_type::dealer) {
    dealer.set(zmq::sockopt::linger, 0);
    dealer.set(zmq::sockopt::rcvtimeo, 5000);
    dealer.connect(endpoint);
  }
  void Send(const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
      dealer.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  }
  std::vector<std::string> Receive() {
    return ombrel::testing::ReceiveMessage(dealer);
  }
  zmq::context_t context{1};
  zmq::socket_t dealer;
};

std::string FreePort() {
  zmq::context_t context(1);
  zmq::socket_t probe(context, zmq::socket_type::router);
  probe.set(zmq::sockopt::linger, 0);
  probe.bind(kAnyPort);
  return probe.get(zmq::sockopt::last_endpoint);
}

TEST(ZmqTransport, ServesOneFrameCommandsAndRefusesASecondStart) {
  EchoTransport echo;
  ASSERT_TRUE(echo.transport.Start(kAnyPort, kAnyPort));
  EXPECT_FALSE(echo.transport.Start(kAnyPort, kAnyPort));
  Client client(echo.transport.RouterEndpoint());
  client.Send({"PING"});
  EXPECT_EQ(client.Receive(), (std::vector<std::string>{"OK", "PING"}));
  EXPECT_EQ(echo.Calls(), (std::vector<std::vector<std::string>>{{"PING"}}));
}

TEST(ZmqTransport, FailedBindLeavesNothingBound) {
  EchoTransport first;
  ASSERT_TRUE(first.transport.Start(kAnyPort, kAnyPort));
  const std::string router = FreePort();

  EchoTransport second;  // router free, broadcast endpoint taken
  EXPECT_FALSE(second.transport.Start(router, first.transport.PubEndpoint()));
  EXPECT_FALSE(second.transport.IsRunning());
  EXPECT_FALSE(second.transport.Start(first.transport.RouterEndpoint(), kAnyPort));

  EchoTransport third;  // the router endpoint the second one let go of
  EXPECT_TRUE(third.transport.Start(router, kAnyPort));
}

// A frame over the size cap disconnects its peer before it reaches us; a
// message with too many frames is dropped whole and the stream stays intact.
TEST(ZmqTransport, OversizedCommandsNeverReachTheCallback) {
  const ZmqTransport::Limits limits{1024, 4096, 10};
  EchoTransport echo(limits);
  ASSERT_TRUE(echo.transport.Start(kAnyPort, kAnyPort));
  {
    // The peer is disconnected on the big frame; its PING is lost with the
    // connection or arrives after a reconnection, never the "U".
    Client big(echo.transport.RouterEndpoint());
    big.dealer.set(zmq::sockopt::rcvtimeo, 3000);
    big.Send({"U", std::string(limits.maxFrameBytes + 1, 'x')});
    big.Send({"PING"});
    (void)big.Receive();
  }
  Client client(echo.transport.RouterEndpoint());
  std::vector<std::string> many(limits.maxFrames + 1, "1");  // one frame too many
  many[0] = "B";
  client.Send(many);
  client.Send({"B", std::string(1000, '1'), std::string(1000, '2'), std::string(1000, '3'),
               std::string(1000, '4'), std::string(1000, '5')});  // more bytes than a command may have
  client.Send({"PING"});
  EXPECT_EQ(client.Receive(), (std::vector<std::string>{"OK", "PING"}));
  for (const auto& call : echo.Calls()) {
    ASSERT_EQ(call.size(), 1u);
    EXPECT_EQ(call[0], "PING");
  }
}

TEST(ZmqTransport, CountsSubscriptionsAndNeverGoesBelowZero) {
  EchoTransport echo;
  ASSERT_TRUE(echo.transport.Start(kAnyPort, kAnyPort));
  zmq::context_t context(1);
  zmq::socket_t xsub(context, zmq::socket_type::xsub);
  xsub.set(zmq::sockopt::linger, 0);
  xsub.connect(echo.transport.PubEndpoint());
  xsub.send(zmq::buffer(std::string("\x01", 1)));
  EXPECT_TRUE(WaitFor([&] { return echo.transport.SubscriberCount() == 1; }));
  xsub.send(zmq::buffer(std::string("\x00", 1)));
  EXPECT_TRUE(WaitFor([&] { return echo.transport.SubscriberCount() == 0; }));
  xsub.send(zmq::buffer(std::string("\x00", 1)));
  xsub.send(zmq::buffer(std::string("\x01" "a", 2)));
  EXPECT_TRUE(WaitFor([&] { return echo.transport.SubscriberCount() == 1; }));
}

// A subscriber to every broadcast of a transport, once the transport counts it.
struct Subscriber {
  explicit Subscriber(const ZmqTransport& transport) : sub(context, zmq::socket_type::sub) {
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvtimeo, 5000);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect(transport.PubEndpoint());
    subscribed = WaitFor([&] { return transport.SubscriberCount() == 1; });
  }
  // One message's frames; empty after 5 s.
  std::vector<std::string> Receive() {
    return ombrel::testing::ReceiveMessage(sub);
  }
  zmq::context_t context{1};
  zmq::socket_t sub;
  bool subscribed = false;
};

TEST(ZmqTransport, BroadcastReachesASubscriberWhole) {
  EchoTransport echo;
  ASSERT_TRUE(echo.transport.Start(kAnyPort, kAnyPort));
  Subscriber subscriber(echo.transport);
  ASSERT_TRUE(subscriber.subscribed);
  echo.transport.BroadcastMessage("", "SHUTDOWN", std::string("a\0b", 3));
  EXPECT_EQ(subscriber.Receive(), (std::vector<std::string>{"", "SHUTDOWN", std::string("a\0b", 3)}));
}

// The longest message logged, and every message that contains a text.
class MessageSizes final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  size_t Longest() {
    std::lock_guard lock(mutex_);
    return m_longest;
  }
  std::vector<std::string> Containing(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& m : m_short) {
      if (m.find(text) != std::string::npos) found.push_back(m);
    }
    return found;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    m_longest = std::max(m_longest, msg.payload.size());
    if (msg.payload.size() < 4096) m_short.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  size_t m_longest = 0;
  std::vector<std::string> m_short;
};

// The server's logger formats every debug line, whether or not a debugger
// reads it: a broadcast's line shows the start of the value, never all of it.
TEST(ZmqTransport, BroadcastLinesShowTheStartOfTheValue) {
  auto sink = std::make_shared<MessageSizes>();
  auto logger = std::make_shared<spdlog::logger>("test", sink);
  logger->set_level(spdlog::level::debug);
  ZmqTransport transport(logger);
  ASSERT_TRUE(transport.Start(kAnyPort, kAnyPort));
  Subscriber subscriber(transport);
  ASSERT_TRUE(subscriber.subscribed);
  const std::string value = "s:" + std::string(1 << 20, 'x');
  transport.BroadcastMessage("topic", "F", value);
  EXPECT_EQ(subscriber.Receive(), (std::vector<std::string>{"topic", "F", value}));
  EXPECT_LT(sink->Longest(), 1000u);
  const auto lines = sink->Containing("Broadcast: topic='topic' flags='F'");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(1048578 bytes, subscribers=1)"), std::string::npos) << lines[0];
}

// A subscriber that reads every broadcast on its own thread and keeps the
// values.
struct ReadingSubscriber {
  explicit ReadingSubscriber(const std::string& endpoint) : sub(context, zmq::socket_type::sub) {
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvtimeo, 100);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect(endpoint);
    thread = std::thread([this] {
      zmq::message_t msg;
      while (!stop.load()) {
        std::vector<std::string> parts;
        do {
          if (!sub.recv(msg)) break;
          parts.push_back(msg.to_string());
        } while (msg.more());
        if (parts.size() != 3) continue;
        std::lock_guard lock(mutex);
        values.push_back(parts[2].substr(0, parts[2].find(':')));
      }
    });
  }
  ~ReadingSubscriber() {
    stop.store(true);
    thread.join();
  }
  size_t Count(const std::string& tag) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count(values.begin(), values.end(), tag));
  }
  zmq::context_t context{1};
  zmq::socket_t sub;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> values;  // the value's tag, up to its colon
  std::thread thread;
};

// The owner's broadcasts (evictions, one per disconnected topic) come in long
// runs; subscriptions that come and go during one are counted.
TEST(ZmqTransport, CountsSubscriptionsThatComeAndGoDuringTheOwnersBroadcasts) {
  EchoTransport echo;
  ASSERT_TRUE(echo.transport.Start(kAnyPort, kAnyPort));
  ReadingSubscriber first(echo.transport.PubEndpoint());
  ASSERT_TRUE(WaitFor([&] { return echo.transport.SubscriberCount() == 1; }));

  std::atomic<bool> stop{false};
  std::thread owner([&] {
    while (!stop.load()) {
      for (int i = 0; i < 100; ++i) echo.transport.BroadcastMessage("topic", "E", "");
      std::this_thread::sleep_for(1ms);
    }
  });
  zmq::context_t context(1);
  zmq::socket_t second(context, zmq::socket_type::xsub);
  second.set(zmq::sockopt::linger, 0);
  second.connect(echo.transport.PubEndpoint());
  second.send(zmq::buffer(std::string("\x01" "other", 6)));  // a prefix nobody subscribed yet
  EXPECT_TRUE(WaitFor([&] { return echo.transport.SubscriberCount() == 2; }));
  second.send(zmq::buffer(std::string("\x00" "other", 6)));
  EXPECT_TRUE(WaitFor([&] { return echo.transport.SubscriberCount() == 1; }));
  stop.store(true);
  owner.join();
}

// A subscriber that stops reading costs a command one bounded wait and then
// misses broadcasts; a subscriber that reads misses none after it. The same
// holds for broadcasts one at a time and for a bulk command's final values.
TEST(ZmqTransport, ASubscriberThatStopsReadingCostsOneBoundedWait) {
  for (const bool finals : {false, true}) {
    SCOPED_TRACE(finals ? "final values together" : "one broadcast at a time");
    auto lines = std::make_shared<LineCounter>();
    ZmqTransport::Limits limits;
    limits.broadcastHighWaterMark = 100;
    limits.broadcastWait = 1s;
    ZmqTransport transport(std::make_shared<spdlog::logger>("test", lines), limits);
    // "burst", tag, count: that many broadcasts of 4 KiB values "<tag>:...".
    transport.SetCommandCallback([finals](TransportChannel& channel, const std::string& id,
                                          const std::vector<std::string>& frames) {
      const std::string value = frames.at(1) + ":" + std::string(4096, 'v');
      const int n = std::stoi(frames.at(2));
      if (finals) {
        channel.BroadcastFinals(TransportChannel::Finals(static_cast<size_t>(n), {"t", &value}));
      } else {
        for (int i = 0; i < n; ++i) channel.BroadcastMessage("t", "F", value);
      }
      channel.SendResponse(id, "OK", "");
    });
    ASSERT_TRUE(transport.Start(kAnyPort, kAnyPort));
    Client client(transport.RouterEndpoint());
    client.dealer.set(zmq::sockopt::rcvtimeo, 60000);
    auto burst = [&](const std::string& tag, int count) {
      client.Send({"burst", tag, std::to_string(count)});
      return client.Receive() == std::vector<std::string>{"OK", ""};
    };

    ReadingSubscriber reader(transport.PubEndpoint());
    zmq::context_t context(1);
    zmq::socket_t stalled(context, zmq::socket_type::sub);
    stalled.set(zmq::sockopt::linger, 0);
    stalled.set(zmq::sockopt::rcvhwm, 10);
    stalled.set(zmq::sockopt::subscribe, "");
    stalled.connect(transport.PubEndpoint());
    // Both are subscribed once each has had a broadcast; then one stops reading.
    zmq::pollitem_t item{stalled.handle(), 0, ZMQ_POLLIN, 0};
    ASSERT_TRUE(WaitFor([&] { return burst("sync", 1) && zmq::poll(&item, 1, 20ms) > 0 && reader.Count("sync") > 0; }));

    // Waiting a second for each broadcast would take over half an hour.
    ASSERT_TRUE(burst("stalled", 2000));
    EXPECT_EQ(lines->Count("made no room"), 1);
    ASSERT_TRUE(burst("after", 2000));
    EXPECT_TRUE(WaitFor([&] { return reader.Count("after") == 2000; }, 30s)) << reader.Count("after");
    EXPECT_EQ(lines->Count("made no room"), 1);
    EXPECT_EQ(lines->Count("not sent"), 0);
  }
}

// Context switches so far of each thread of this process, by thread id.
std::map<std::string, long> ThreadSwitches() {
  std::map<std::string, long> switches;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    }
    switches[task.path().filename().string()] = total;
  }
  return switches;
}

// An idle transport with a subscriber sleeps: its threads wake for what
// arrives, not on a clock.
TEST(ZmqTransport, AnIdleTransportSleeps) {
  zmq::context_t context(1);
  zmq::socket_t sub(context, zmq::socket_type::sub);  // starts the subscriber's own threads
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::subscribe, "");
  const auto before = ThreadSwitches();
  EchoTransport echo;
  ASSERT_TRUE(echo.transport.Start(kAnyPort, kAnyPort));
  sub.connect(echo.transport.PubEndpoint());
  ASSERT_TRUE(WaitFor([&] { return echo.transport.SubscriberCount() == 1; }));
  std::this_thread::sleep_for(200ms);

  auto transportSwitches = [&] {
    long total = 0;
    for (const auto& [thread, count] : ThreadSwitches()) {
      if (before.count(thread) == 0) total += count;
    }
    return total;
  };
  const long start = transportSwitches();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(transportSwitches() - start, 20) << "wake-ups of the transport's threads in an idle second";
}

// A new transport on the endpoint of one that is still winding down (its
// router thread busy in a command, its socket open) binds once that one has
// let go, instead of failing.
TEST(ZmqTransport, ANewTransportBindsTheEndpointOfOneStillWindingDown) {
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto first = std::make_unique<ZmqTransport>(MakeTarvelloLogger());
  first->SetCommandCallback([entered, released](TransportChannel& channel, const std::string& id,
                                                const std::vector<std::string>&) {
    entered->set_value();
    released.wait();
    channel.SendResponse(id, "OK", "");
  });
  ASSERT_TRUE(first->Start(kAnyPort, kAnyPort));
  const std::string endpoint = first->RouterEndpoint();
  Client client(endpoint);
  client.Send({"PING"});
  entered->get_future().wait();
  first->Shutdown();
  first.reset();

  std::thread releaser([release] {
    std::this_thread::sleep_for(300ms);
    release->set_value();
  });
  ZmqTransport second(MakeTarvelloLogger());
  EXPECT_TRUE(second.Start(endpoint, kAnyPort));
  releaser.join();
}

// Once a transport has started, contexts may end on one thread while others
// are made on another (as a detached router thread ends its context) without
// a race inside the messaging library (ThreadSanitizer reports one there when
// that library's globals are torn down with the last context).
TEST(ZmqTransport, ContextsComeAndGoOnSeveralThreadsOnceATransportStarted) {
  {
    EchoTransport echo;
    ASSERT_TRUE(echo.transport.Start(kAnyPort, kAnyPort));
  }
  auto churn = [] {
    for (int i = 0; i < 200; ++i) {
      zmq::context_t context(1);
      zmq::socket_t socket(context, zmq::socket_type::pub);
    }
  };
  std::thread a(churn), b(churn);
  a.join();
  b.join();
}

TEST(ZmqTransport, ShutdownEndsBothThreadsWithoutWaitingForThem) {
  auto echo = std::make_unique<EchoTransport>();
  echo->transport.Shutdown();  // never started: nothing happens
  EXPECT_TRUE(echo->transport.ThreadsFinished());
  ASSERT_TRUE(echo->transport.Start(kAnyPort, kAnyPort));
  EXPECT_FALSE(echo->transport.ThreadsFinished());
  echo->transport.Shutdown();
  EXPECT_FALSE(echo->transport.IsRunning());
  echo->transport.BroadcastMessage("t", "F", "v");  // no socket any more: logged, no effect
  EXPECT_TRUE(WaitFor([&] { return echo->transport.ThreadsFinished(); }));
  echo.reset();
}

TEST(ZmqTransport, DestructionWithoutShutdownStopsTheThreads) {
  auto echo = std::make_unique<EchoTransport>();
  ASSERT_TRUE(echo->transport.Start(kAnyPort, kAnyPort));
  const std::string endpoint = echo->transport.RouterEndpoint();
  echo.reset();
  // The port is free again once the router thread closed its socket.
  EXPECT_TRUE(WaitFor([&] {
    EchoTransport again;
    return again.transport.Start(endpoint, kAnyPort);
  }));
  EXPECT_TRUE(ZmqTransport::AnyStarted());
}

}  // namespace
}  // namespace ombrel::rtd
