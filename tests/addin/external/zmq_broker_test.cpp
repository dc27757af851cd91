// The request broker between clients (DEALER) and workers (DEALER): what a
// worker receives, turns between workers, replies routed back, requests that
// wait for a worker (once each, and for a bounded time), a bound port, a
// prompt stop, and the word when a worker goes away (and only a worker), also
// under the real events of many overlapping connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
  void SetUp() override { StartBroker(kWorkerWait); }
  void StartBroker(std::chrono::milliseconds wait) {
    broker.reset();
    ZmqBroker::Hooks hooks;
    hooks.workerLost = [this](size_t left) {
      std::lock_guard lock(mutex);
      reports.push_back(left);
    };
    hooks.unserved = [this](const std::vector<std::string>& headers, std::chrono::milliseconds) {
      std::lock_guard lock(mutex);
      unserved.insert(unserved.end(), headers.begin(), headers.end());
    };
    broker = std::make_unique<ZmqBroker>(log.Logger(), front, back, std::move(hooks), wait);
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

  std::vector<std::string> Unserved() {
    std::lock_guard lock(mutex);
    return unserved;
  }

  std::mutex mutex;
  std::vector<size_t> reports;         // the workers left, at each worker's leaving
  std::vector<std::string> unserved;   // the headers of requests given up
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

// Requests that come while no worker is connected wait, in order, each header
// once, and the first worker to come takes them all.
TEST_F(Broker, RequestsWaitForAWorkerInOrderAndEachCallOnce) {
  zmq::socket_t& client = Connect(front);
  for (const char* header : {"CALL|f|a|0", "CALL|f|b|1", "CALL|f|a|0", "CALL|f|c|0"}) Send(client, {header, "x"});
  ASSERT_TRUE(Eventually([&] { return log.Has("No worker at the broker's backend: requests wait up to 30 s for one"); }));
  zmq::socket_t& worker = Connect(back);
  std::vector<std::string> got;
  for (std::vector<std::string> r = ReceiveMessage(worker); r.size() == 3; r = ReceiveMessage(worker)) {
    EXPECT_EQ(r[2], "x");
    got.push_back(r[1]);
    if (got.size() == 3) worker.set(zmq::sockopt::rcvtimeo, 300);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"CALL|f|a|0", "CALL|f|b|1", "CALL|f|c|0"}));
  // Once there, the same header goes again: it no longer waits.
  worker.set(zmq::sockopt::rcvtimeo, 10000);
  Send(client, {"CALL|f|a|0"});
  EXPECT_EQ(ReceiveMessage(worker).at(1), "CALL|f|a|0");
  EXPECT_TRUE(Unserved().empty());
}

// A request that no worker takes within the wait is given up and named; a
// worker that comes later does not get it.
TEST_F(Broker, ARequestThatNoWorkerTakesWithinTheWaitIsGivenUp) {
  StartBroker(300ms);
  zmq::socket_t& client = Connect(front);
  const auto sent = std::chrono::steady_clock::now();
  Send(client, {"CALL|f|a|0"});
  Send(client, {"CALL|g|b|1", "i:1"});
  ASSERT_TRUE(Eventually([&] { return Unserved().size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  EXPECT_EQ(Unserved(), (std::vector<std::string>{"CALL|f|a|0", "CALL|g|b|1"}));
  EXPECT_TRUE(log.Has("2 request(s) found no worker at the broker's backend within 1 s"));
  zmq::socket_t& worker = Connect(back);
  worker.set(zmq::sockopt::rcvtimeo, 500);
  EXPECT_TRUE(ReceiveMessage(worker).empty());

  // A worker that came and went: the wait of a request starts again when the last one leaves.
  worker.set(zmq::sockopt::rcvtimeo, 10000);
  ASSERT_TRUE(Eventually([&] { return HasJoined(worker, client, 1); }));
  sockets.pop_back();
  ASSERT_TRUE(Eventually([&] { return Reports().size() == 1; }));
  Send(client, {"CALL|h|c|0"});
  ASSERT_TRUE(Eventually([&] { return Unserved().size() == 3; }));
  EXPECT_EQ(Unserved().back(), "CALL|h|c|0");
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

// A TCP connection to 127.0.0.1:`port` that speaks no ZeroMQ; -1 when it
// cannot be made.
int RawConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A port on the loopback interface that nothing holds now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t size = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : -1;
}

// Port probes: some connect and close after 2 ms, some send text first (a
// peer of another protocol), some a ZeroMQ greeting of a mechanism the
// backend does not speak.
void Probe(int port, int count) {
  std::string greeting(64, '\0');
  greeting[0] = '\xff';
  greeting[9] = '\x7f';
  greeting[10] = 3;
  greeting.replace(12, 4, "NOPE");
  const std::string text = "GET / HTTP/1.1\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    const int fd = RawConnect(port);
    if (fd < 0) continue;
    if (i % 3 == 1) (void)!write(fd, text.data(), text.size());
    if (i % 3 == 2) (void)!write(fd, greeting.data(), greeting.size());
    std::this_thread::sleep_for(2ms);
    close(fd);
  }
}

// The real monitor events of workers that join and leave while probes come
// and go, one held open without a handshake the whole time: in every round the
// broker counts the workers that are there, and reports each leaving worker
// once, with the workers left.
TEST(BrokerWorkerCount, WorkersAndOverlappingProbesAreCountedRightInEveryRound) {
  constexpr int kRounds = 300;
  constexpr size_t kWorkers = 8;
  test::LogCapture log;
  log.Logger()->set_level(spdlog::level::warn);
  const int frontPort = FreePort();
  int backPort = FreePort();
  while (backPort == frontPort) backPort = FreePort();
  ASSERT_GT(frontPort, 0);
  ASSERT_GT(backPort, 0);
  const std::string back = "tcp://127.0.0.1:" + std::to_string(backPort);
  int miscounted = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::mutex mutex;
    std::vector<size_t> reports;
    const auto reported = [&] {
      std::lock_guard lock(mutex);
      return reports;
    };
    ZmqBroker::Hooks hooks;
    hooks.workerLost = [&](size_t left) {
      std::lock_guard lock(mutex);
      reports.push_back(left);
    };
    ZmqBroker broker(log.Logger(), "tcp://127.0.0.1:" + std::to_string(frontPort), back, std::move(hooks));
    ASSERT_TRUE(broker.Start()) << log.Text();
    // Within a short time, or the round miscounted.
    std::string wrong;
    const auto settles = [&](size_t workers, const std::vector<size_t>& expected) {
      for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
        if (broker.Workers() == workers && reported() == expected) return true;
        std::this_thread::sleep_for(1ms);
      }
      wrong = std::to_string(broker.Workers()) + " worker(s) counted of " + std::to_string(workers) + ", reports " +
              ::testing::PrintToString(reported());
      return false;
    };
    bool right = true;
    {
      zmq::context_t context(2);  // the workers' handshakes overlap each other's
      std::list<zmq::socket_t> workers;
      const int held = RawConnect(backPort);
      std::vector<std::thread> probes;
      for (int i = 0; i < 3; ++i) probes.emplace_back([&] { Probe(backPort, 6); });
      for (size_t i = 0; i < kWorkers; ++i) {
        workers.emplace_back(context, zmq::socket_type::dealer);
        workers.back().set(zmq::sockopt::linger, 0);
        workers.back().connect(back);
      }
      for (std::thread& t : probes) t.join();
      probes.clear();
      right = right && settles(kWorkers, {});
      for (int i = 0; i < 3; ++i) probes.emplace_back([&] { Probe(backPort, 6); });
      workers.pop_front();
      workers.pop_front();
      for (std::thread& t : probes) t.join();
      right = right && settles(kWorkers - 2, {kWorkers - 1, kWorkers - 2});
      close(held);
      workers.clear();
      std::vector<size_t> all;
      for (size_t left = kWorkers; left-- > 0;) all.push_back(left);
      right = right && settles(0, all);
    }
    if (!right) {
      ++miscounted;
      ADD_FAILURE() << "round " << round << ": " << wrong;
    }
  }
  std::printf("rounds miscounted: %d of %d\n", miscounted, kRounds);
}

}  // namespace
}  // namespace ombrel
