#include "rtd_server/core/rtd_server_core.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "common/text_conversion.h"
#include "tests/rtd_server/shared/protocol_client.h"
#include "tests/test_support/log_line_counter.h"
#include "zmq.hpp"

namespace ombrel::rtd {
namespace {

using namespace std::chrono_literals;
using testing::Broadcast;
using testing::ProtocolClient;

// The system picks a free port, so tests read the bound address back from the transport.
constexpr char kAnyPort[] = "tcp://127.0.0.1:*";

WString W(const char* s) { return Utf8ToWide(s); }

struct CountingNotifier final : UpdateNotifier {
  void Notify() override { ++count; }
  std::atomic<int> count{0};
};

class RtdServerCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.StartTransport(notifier, kAnyPort, kAnyPort));
    client = std::make_unique<ProtocolClient>(core.Transport()->RouterEndpoint(), core.Transport()->PubEndpoint());
    core.Connect(testing::kBarrierTopicId, {W(testing::kBarrierTopic)});
    ASSERT_TRUE(client->SyncSubscription());
  }
  // Returns the broadcasts that arrived ahead of the barrier. An empty list therefore means that
  // none was sent, not that one is still on its way. A missing barrier fails the test and gives an
  // empty list.
  std::vector<Broadcast> Broadcasts() {
    auto seen = client->Barrier();
    EXPECT_TRUE(seen.has_value());
    return seen.value_or(std::vector<Broadcast>{});
  }
  std::shared_ptr<CountingNotifier> notifier = std::make_shared<CountingNotifier>();
  RtdServerCore core;
  std::unique_ptr<ProtocolClient> client;
};

TEST_F(RtdServerCoreTest, KeepaliveStaysUntilShuttingDownAndIsNeverEvicted) {
  EXPECT_TRUE(core.Connect(1, {W("__OMBREL_KEEPALIVE__")}));
  // False means the core kept the topic, as the "D" command below confirms by still finding it.
  EXPECT_FALSE(core.Disconnect(1));
  EXPECT_EQ(client->Send({"D", "1"}).status, "OK");  // still connected
  EXPECT_EQ(client->Send({"SHUTDOWN"}).status, "OK");
  // Once shutdown has been asked for, the same call removes the topic. Commands are still
  // answered, so the next "D" gets a proper refusal.
  EXPECT_TRUE(core.Disconnect(1));
  EXPECT_EQ(client->Send({"D", "1"}).message, "Topic not found");
  EXPECT_TRUE(Broadcasts().empty());
}

TEST_F(RtdServerCoreTest, KeepaliveIsRecognisedInAnyPosition) {
  EXPECT_FALSE(core.Connect(2, {W("x")}));
  EXPECT_TRUE(core.Connect(3, {W("x"), W("__OMBREL_KEEPALIVE__")}));
  EXPECT_FALSE(core.Disconnect(3));
  EXPECT_TRUE(core.Disconnect(2));
}

TEST_F(RtdServerCoreTest, NoTopicIsTheKeepaliveUntilOneConnects) {
  // Id 0 is an ordinary topic id. If 0 also stood for "no keepalive yet", this topic would be
  // taken for the keepalive and its disconnection refused.
  EXPECT_FALSE(core.Connect(0, {W("plain")}));
  EXPECT_TRUE(core.Disconnect(0));
}

TEST_F(RtdServerCoreTest, DisconnectionBroadcastsAnEvictionByTheFirstString) {
  // The first element is no string, so the eviction is sent under "second", the first element that
  // is one.
  core.Connect(4, {std::nullopt, W("second")});
  core.Connect(5, {});
  EXPECT_TRUE(core.Disconnect(4));
  EXPECT_TRUE(core.Disconnect(5));   // no strings: no eviction
  EXPECT_TRUE(core.Disconnect(77));  // unknown: no eviction
  EXPECT_EQ(Broadcasts(), (std::vector<Broadcast>{{"second", "E", ""}}));
}

TEST_F(RtdServerCoreTest, ShuttingDownStopsEvictions) {
  core.Connect(4, {W("T4")});
  EXPECT_EQ(client->Send({"SHUTDOWN"}).status, "OK");
  // The topic is still removed; just the eviction broadcast is left out.
  EXPECT_TRUE(core.Disconnect(4));
  EXPECT_TRUE(Broadcasts().empty());
}

TEST_F(RtdServerCoreTest, TerminateBroadcastsShutdownAndStopsNotifying) {
  core.Connect(4, {W("T4")});
  core.Terminate();
  EXPECT_TRUE(core.ShuttingDown());
  auto b = client->NextBroadcast(5s);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (Broadcast{"", "SHUTDOWN", "RTD server shutting down"}));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Terminate does not wait for the transport's threads, so the test polls until they have ended,
  // for at most 5 seconds.
  while (!core.Transport()->ThreadsFinished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(core.Transport()->ThreadsFinished());
  // With the router thread gone nobody answers, and the short timeout keeps this expected silence
  // brief.
  EXPECT_EQ(client->Send({"D", "4"}, 300ms).received, false);
}

TEST_F(RtdServerCoreTest, ASecondServerCannotBindTheSameEndpoints) {
  RtdServerCore second;
  // These are the addresses already bound, with their real port numbers, so the second bind must
  // collide.
  EXPECT_FALSE(second.StartTransport(std::make_shared<CountingNotifier>(), core.Transport()->RouterEndpoint(),
                                     core.Transport()->PubEndpoint()));
  // The first one is unaffected.
  EXPECT_EQ(client->Send({"PING"}).message, "PONG");
}

TEST_F(RtdServerCoreTest, ARestartReplacesTheTransportAndKeepsTheTopics) {
  core.Connect(4, {W("T4")});
  // Copied, because the next start replaces the transport it comes from.
  const std::string oldRouter = core.Transport()->RouterEndpoint();
  ASSERT_TRUE(core.StartTransport(notifier, kAnyPort, kAnyPort));
  EXPECT_NE(core.Transport()->RouterEndpoint(), oldRouter);
  ProtocolClient fresh(core.Transport()->RouterEndpoint(), core.Transport()->PubEndpoint());
  // "T4" was connected before the restart and is found through the new transport, so topics belong
  // to the core and not to the transport.
  EXPECT_EQ(fresh.Send({"D", "T4"}).status, "OK");
}

TEST(RtdServerCore, TerminateWithoutATransportIsHarmless) {
  RtdServerCore core;
  core.Terminate();
  EXPECT_TRUE(core.ShuttingDown());
  // Disconnecting an unknown topic succeeds even when there is no transport to broadcast on.
  EXPECT_TRUE(core.Disconnect(1));
}

// Blocks the router thread inside a command until released.
struct GateNotifier final : UpdateNotifier {
  void Notify() override {
    // A promise can be set once, so a gate serves a single notification; a second would throw.
    entered.set_value();
    release.get_future().wait();
  }
  std::promise<void> entered;
  std::promise<void> release;
};

// A command that is running when the server object goes away finishes on
// state it shares, and its reply still arrives.
TEST(RtdServerCore, ACommandInProgressOutlivesTheServerObject) {
  auto gate = std::make_shared<GateNotifier>();
  auto core = std::make_unique<RtdServerCore>();
  ASSERT_TRUE(core->StartTransport(gate, kAnyPort, kAnyPort));
  core->Connect(4, {W("T4")});
  ProtocolClient client(core->Transport()->RouterEndpoint(), core->Transport()->PubEndpoint());
  // Sent from another thread because the reply cannot come before the gate opens, which this
  // thread does further down.
  auto reply = std::async(std::launch::async, [&] { return client.Send({"D", "T4"}, 1s); });
  // The order matters: wait until the router thread is inside the command, destroy the core, then
  // let the command go on. Releasing first could let it finish before the core is gone, and the
  // test would show nothing.
  gate->entered.get_future().wait();
  core.reset();
  gate->release.set_value();
  const auto r = reply.get();
  // The context was shut down under the command, so the reply may be lost;
  // what matters is that nothing touched freed memory.
  if (r.received) {
    EXPECT_EQ(r.status, "OK");
  }
}

// Evictions and the shutdown broadcast are sent on Excel's thread: with a
// subscriber that stopped reading and its queue full, they are not sent,
// where a command's broadcast would wait for room (up to 5 s).
TEST(RtdServerCore, EvictionsAndShutdownSkipASubscriberThatStoppedReading) {
  constexpr char kSkipped[] = "queue is full; broadcast not sent";
  constexpr char kWaited[] = "made no room";
  auto lines = std::make_shared<ombrel::testing::LineCounter>(spdlog::level::warn);
  RtdServerCore core;
  core.NewLogger();
  core.Logger()->sinks().push_back(lines);
  ASSERT_TRUE(core.StartTransport(std::make_shared<CountingNotifier>(), kAnyPort, kAnyPort));
  zmq::context_t context(1);
  zmq::socket_t stalled(context, zmq::socket_type::sub);
  stalled.set(zmq::sockopt::linger, 0);
  stalled.set(zmq::sockopt::rcvhwm, 1);
  stalled.set(zmq::sockopt::rcvbuf, 4096);
  stalled.set(zmq::sockopt::subscribe, "");
  stalled.connect(core.Transport()->PubEndpoint());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (core.Transport()->SubscriberCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(core.Transport()->SubscriberCount(), 1);

  const std::string padding(1024, 'p');
  TopicId id = 0;
  auto evict = [&] {
    core.Connect(id, {Utf8ToWide(std::to_string(id) + padding)});
    EXPECT_TRUE(core.Disconnect(id));
    ++id;
  };
  // Evictions of long topic texts until the queue is full.
  while (lines->Count(kSkipped) == 0 && lines->Count(kWaited) == 0 && id < 200000) evict();
  ASSERT_EQ(lines->Count(kWaited), 0) << "an eviction waited for room";
  ASSERT_EQ(lines->Count(kSkipped), 1) << "the queue was never full after " << id << " evictions";
  evict();
  EXPECT_EQ(lines->Count(kSkipped), 2);
  core.Terminate();
  EXPECT_EQ(lines->Count(kSkipped), 3) << "the shutdown broadcast";
  EXPECT_EQ(lines->Count(kWaited), 0);
}

// The server's command caps, counted without the identity the ROUTER socket
// puts in front: a frame as large as a whole command (64 MiB), 200,002 frames
// (a "BC" of 100,000 pairs), 64 MiB in all. A command past a cap is not
// served: the reply to the next command is that command's own.
TEST(RtdServerCore, CommandsAreCappedAt64MiBAFrame200002FramesAnd64MiBInAll) {
  RtdServerCore core;
  ASSERT_TRUE(core.StartTransport(std::make_shared<CountingNotifier>(), kAnyPort, kAnyPort));
  constexpr size_t kMiB = 1024 * 1024;
  auto ping = [](std::vector<std::string> rest) {
    rest.insert(rest.begin(), "PING");
    return rest;
  };
  struct Case {
    const char* what;
    std::vector<std::string> frames;
    bool served;
  };
  const Case cases[] = {
      {"a frame of 64 MiB less the command's 4 bytes", ping({std::string(64 * kMiB - 4, 'x')}), true},
      {"a frame of 64 MiB and a byte", ping({std::string(64 * kMiB + 1, 'x')}), false},
      {"200,002 frames", ping(std::vector<std::string>(200002 - 1, "1")), true},
      {"200,003 frames", ping(std::vector<std::string>(200002, "1")), false},
      {"64 MiB and a byte in frames under the cap",
       ping({std::string(32 * kMiB, 'x'), std::string(32 * kMiB - 3, 'x')}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProtocolClient client(core.Transport()->RouterEndpoint(), core.Transport()->PubEndpoint());
    if (c.served) {
      EXPECT_EQ(client.Send(c.frames, 30s).message, "PONG");
    } else {
      (void)client.Send(c.frames, 0ms);
      // A peer sending too big a frame is disconnected, and this may be lost.
      EXPECT_NE(client.Send({"D", "__probe__"}, 5s).message, "PONG");
    }
  }
}

// A value as large as a command may carry is completed and broadcast whole.
TEST_F(RtdServerCoreTest, ABulkCompleteOfA60MiBValueReachesTheSubscriberWhole) {
  core.Connect(7, {W("big")});
  std::string value = "s:" + std::string(60u * 1024 * 1024, 'v');
  value.back() = 'z';
  const auto reply = client->Send({"BC", "1", "big", value}, 30s);
  EXPECT_EQ(reply.status, "OK");
  EXPECT_EQ(reply.message, "1");
  const auto seen = client->Barrier(30s);
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].topic, "big");
  EXPECT_EQ((*seen)[0].flags, "F");
  EXPECT_TRUE((*seen)[0].value == value) << "a value of " << (*seen)[0].value.size() << " bytes";
}

}  // namespace
}  // namespace ombrel::rtd
