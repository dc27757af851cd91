#include "rtd_server/core/zmq_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "rtd_server/core/tarvello_logger.h"
#include "zmq.hpp"

namespace ombrel::rtd {
namespace {

using namespace std::chrono_literals;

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

// Echoes the command frame as the reply's message and counts the calls.
struct EchoTransport {
  explicit EchoTransport(ZmqTransport::Limits limits = {}) : transport(MakeTarvelloLogger(), limits) {
    transport.SetCommandCallback([this](TransportChannel& channel, const std::string& id,
                                        const std::vector<std::string>& frames) {
      {
        std::lock_guard lock(mutex);
        calls.push_back(frames);
      }
      channel.SendResponse(id, "OK", frames.empty() ? "" : frames[0]);
    });
  }
  size_t Calls() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  // Declared first so they outlive the transport, whose router thread uses them.
  std::mutex mutex;
  std::vector<std::vector<std::string>> calls;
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
    std::vector<std::string> parts;
    zmq::message_t msg;
    do {
      if (!dealer.recv(msg)) return parts;
      parts.push_back(msg.to_string());
    } while (msg.more());
    return parts;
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
  ASSERT_EQ(echo.Calls(), 1u);
  EXPECT_EQ(echo.calls[0], (std::vector<std::string>{"PING"}));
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
  std::vector<std::string> many(limits.maxFrames, "1");  // with the identity one frame too many
  many[0] = "B";
  client.Send(many);
  client.Send({"B", std::string(1000, '1'), std::string(1000, '2'), std::string(1000, '3'),
               std::string(1000, '4'), std::string(1000, '5')});  // more bytes than a command may have
  client.Send({"PING"});
  EXPECT_EQ(client.Receive(), (std::vector<std::string>{"OK", "PING"}));
  std::lock_guard lock(echo.mutex);
  for (const auto& call : echo.calls) {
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

TEST(ZmqTransport, BroadcastReachesASubscriberWhole) {
  EchoTransport echo;
  ASSERT_TRUE(echo.transport.Start(kAnyPort, kAnyPort));
  zmq::context_t context(1);
  zmq::socket_t sub(context, zmq::socket_type::sub);
  sub.set(zmq::sockopt::linger, 0);
  sub.set(zmq::sockopt::rcvtimeo, 5000);
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect(echo.transport.PubEndpoint());
  ASSERT_TRUE(WaitFor([&] { return echo.transport.SubscriberCount() == 1; }));
  echo.transport.BroadcastMessage("", "SHUTDOWN", std::string("a\0b", 3));
  std::vector<std::string> parts;
  zmq::message_t msg;
  do {
    ASSERT_TRUE(sub.recv(msg));
    parts.push_back(msg.to_string());
  } while (msg.more());
  EXPECT_EQ(parts, (std::vector<std::string>{"", "SHUTDOWN", std::string("a\0b", 3)}));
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
