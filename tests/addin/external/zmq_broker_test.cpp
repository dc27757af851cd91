// The request broker between clients (DEALER) and workers (DEALER): what a
// worker receives, turns between workers, replies routed back, a bound port,
// a prompt stop, and the word when a worker goes away (and only a worker).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addin/external/zmq_broker.h"
#include "external_test_support.h"
#include "zmq.hpp"
#include "tests/test_support/zmq_message.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

std::string IpcEndpoint(const char* what) {
  static int counter = 0;
  return "ipc://" + (std::filesystem::temp_directory_path() /
                     ("ombrel-broker-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + what))
                        .string();
}

zmq::socket_t Dealer(zmq::context_t& context, const std::string& endpoint) {
  zmq::socket_t socket(context, zmq::socket_type::dealer);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::rcvtimeo, 10000);
  socket.connect(endpoint);
  return socket;
}

using ombrel::testing::ReceiveMessage;

void Send(zmq::socket_t& socket, const std::vector<std::string>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

// Waits until `done` holds; false after a long time.
template <typename Done>
bool Eventually(Done done) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A connection to a unix socket that speaks nothing, as a port probe does;
// -1 when it cannot be made.
int BareConnect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = std::make_unique<ZmqBroker>(log.Logger(), front, back, [this](size_t left) {
      std::lock_guard lock(mutex);
      reports.push_back(left);
    });
    ASSERT_TRUE(broker->Start());
  }
  // The broker stops while the test's sockets are still connected: libzmq
  // leaks a message when its context ends while a peer is going away.
  void TearDown() override {
    broker.reset();
    sockets.clear();
  }

  zmq::socket_t& Connect(const std::string& endpoint) { return sockets.emplace_back(Dealer(context, endpoint)); }

  // Whether `worker` takes a probe request, and the broker has logged that
  // many workers joined: then its handshake is done.
  bool HasJoined(zmq::socket_t& worker, zmq::socket_t& client, int workers) {
    Send(client, {"probe"});
    worker.set(zmq::sockopt::rcvtimeo, 100);
    bool took = false;
    while (!ReceiveMessage(worker).empty()) took = true;
    worker.set(zmq::sockopt::rcvtimeo, 10000);
    return took && log.Has("A worker joined the broker's backend; " + std::to_string(workers) + " worker(s)");
  }

  test::LogCapture log;
  std::string front = IpcEndpoint("-front");
  std::string back = IpcEndpoint("-back");
  std::vector<size_t> Reports() {
    std::lock_guard lock(mutex);
    return reports;
  }

  std::mutex mutex;
  std::vector<size_t> reports;  // the workers left, at each worker's leaving
  std::unique_ptr<ZmqBroker> broker;
  zmq::context_t context;
  std::list<zmq::socket_t> sockets;
};

TEST_F(Broker, AWorkerGetsTheClientsIdentityThenItsFramesUnchanged) {
  zmq::socket_t& worker = Connect(back);
  zmq::socket_t& client = Connect(front);
  Send(client, {"CALL|Add|t|2", "i:1", ""});
  const std::vector<std::string> got = ReceiveMessage(worker);
  ASSERT_EQ(got.size(), 4u);  // no empty delimiter frame
  EXPECT_FALSE(got[0].empty());
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), (std::vector<std::string>{"CALL|Add|t|2", "i:1", ""}));

  // A reply with that identity first reaches that client.
  Send(worker, {got[0], "reply"});
  EXPECT_EQ(ReceiveMessage(client), std::vector<std::string>{"reply"});
}

TEST_F(Broker, RequestsTakeTurnsBetweenTwoWorkers) {
  zmq::socket_t& first = Connect(back);
  zmq::socket_t& second = Connect(back);
  zmq::socket_t& client = Connect(front);
  // Both connections must be up before the turns can be seen: two probes
  // then reach one worker each.
  auto drain = [](zmq::socket_t& s) {
    s.set(zmq::sockopt::rcvtimeo, 100);
    int n = 0;
    while (!ReceiveMessage(s).empty()) ++n;
    s.set(zmq::sockopt::rcvtimeo, 10000);
    return n;
  };
  ASSERT_TRUE(Eventually([&] {
    Send(client, {"probe"});
    Send(client, {"probe"});
    const int a = drain(first);
    const int b = drain(second);
    return a == 1 && b == 1;
  }));
  for (int i = 0; i < 6; ++i) Send(client, {"CALL|f|t" + std::to_string(i) + "|0"});
  std::vector<std::string> a, b;
  for (int i = 0; i < 3; ++i) a.push_back(ReceiveMessage(first).at(1));
  for (int i = 0; i < 3; ++i) b.push_back(ReceiveMessage(second).at(1));
  // Whichever took the first, each took every second request.
  const bool firstFirst = a[0] == "CALL|f|t0|0";
  EXPECT_EQ(a, firstFirst ? (std::vector<std::string>{"CALL|f|t0|0", "CALL|f|t2|0", "CALL|f|t4|0"})
                          : (std::vector<std::string>{"CALL|f|t1|0", "CALL|f|t3|0", "CALL|f|t5|0"}));
  EXPECT_EQ(b, firstFirst ? (std::vector<std::string>{"CALL|f|t1|0", "CALL|f|t3|0", "CALL|f|t5|0"})
                          : (std::vector<std::string>{"CALL|f|t0|0", "CALL|f|t2|0", "CALL|f|t4|0"}));
}

TEST_F(Broker, AWorkerThatGoesAwayIsReported) {
  {
    zmq::socket_t worker = Dealer(context, back);
    zmq::socket_t client = Dealer(context, front);
    Send(client, {"CALL|f|t|0"});
    ASSERT_FALSE(ReceiveMessage(worker).empty());
    EXPECT_TRUE(Reports().empty());
  }  // both sockets close
  EXPECT_TRUE(Eventually([&] { return Reports().size() == 1; }));
  EXPECT_EQ(Reports(), std::vector<size_t>{0});
  EXPECT_TRUE(log.Has("A worker left the broker's backend; 0 worker(s) left"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Reports().size(), 1u);  // a client leaving the frontend is no worker
}

TEST_F(Broker, OnlyPeersThatCompletedTheHandshakeCountAsWorkers) {
  zmq::socket_t& first = Connect(back);
  zmq::socket_t& client = Connect(front);
  ASSERT_TRUE(Eventually([&] { return HasJoined(first, client, 1); }));

  // A bare connection that closes again, and one that stays open.
  const std::string path = back.substr(std::string("ipc://").size());
  close(BareConnect(path));
  const int open = BareConnect(path);
  ASSERT_GE(open, 0);
  {
    zmq::socket_t second = Dealer(context, back);
    ASSERT_TRUE(Eventually([&] { return HasJoined(second, client, 2); }));
  }
  // The events come in order: the report of the second worker's leaving
  // follows whatever the bare connections caused.
  ASSERT_TRUE(Eventually([&] { return !Reports().empty(); }));
  EXPECT_EQ(Reports(), std::vector<size_t>{1});

  // The first worker goes while the bare connection is still open: none is left.
  sockets.clear();
  ASSERT_TRUE(Eventually([&] { return Reports().size() == 2; }));
  EXPECT_EQ(Reports(), (std::vector<size_t>{1, 0}));
  broker.reset();  // before the bare connection goes (see TearDown)
  close(open);
}

TEST_F(Broker, StopsPromptlyAndFreesItsEndpoints) {
  const auto start = std::chrono::steady_clock::now();
  broker->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(broker->Running());
  const std::string text = log.Text();
  for (const char* line : {"Stopping ROUTER...", "Broker proxy terminated", "ROUTER-DEALER broker loop exiting",
                           "ROUTER-DEALER broker stopped"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  broker->Stop();  // nothing more
  // A new broker binds the same endpoints at once.
  ZmqBroker again(log.Logger(), front, back);
  EXPECT_TRUE(again.Start());
  EXPECT_TRUE(again.Start());  // already running
  EXPECT_TRUE(log.Has("ROUTER already running"));
}

TEST(BrokerStart, APortInUseFailsAndTheFailedBrokerClosesWhatItMade) {
  test::LogCapture log;
  zmq::context_t context;
  zmq::socket_t holder(context, zmq::socket_type::router);
  holder.set(zmq::sockopt::linger, 0);
  holder.bind("tcp://127.0.0.1:*");
  const std::string taken = holder.get(zmq::sockopt::last_endpoint);
  const std::string front = IpcEndpoint("-front");
  {
    // The frontend's endpoint is free; the backend's is not.
    ZmqBroker broker(log.Logger(), front, taken);
    EXPECT_FALSE(broker.Start());
    EXPECT_FALSE(broker.Running());
    EXPECT_TRUE(log.Has("Failed to start ROUTER-DEALER broker: "));
  }
  EXPECT_FALSE(log.Has("ROUTER-DEALER broker stopped"));
  // The failed broker let go of what it bound: the frontend's endpoint binds again.
  ZmqBroker second(log.Logger(), front, IpcEndpoint("-back"));
  EXPECT_TRUE(second.Start());
  second.Stop();
}

}  // namespace
}  // namespace ombrel
