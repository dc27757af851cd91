// The external-call client against a ROUTER of the test's own: frames as
// given, one socket per process name, an absent broker, shut-down and re-arm.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "addin/external/zmq_xrpc_client.h"
#include "zmq.hpp"
#include "tests/test_support/zmq_message.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using Result = ZmqXRpcClient::SendResult;

struct Router {
  Router() : socket(context, zmq::socket_type::router) {
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, 10000);
    socket.bind("tcp://127.0.0.1:*");
    endpoint = socket.get(zmq::sockopt::last_endpoint);
  }
  // One message: the sender's identity, then its frames.
  std::vector<std::string> Receive() {
    return ombrel::testing::ReceiveMessage(socket);
  }
  zmq::context_t context;
  zmq::socket_t socket;
  std::string endpoint;
};

TEST(ZmqXRpcClient, SendsEachRequestAsOneMessageOnTheSocketOfItsProcess) {
  Router router;
  ZmqXRpcClient client(router.endpoint);
  ASSERT_EQ(client.Send("python", {"CALL|f|t|2", "i:1", ""}), Result::Sent);
  ASSERT_EQ(client.Send("python", {"CALL|g|u|0"}), Result::Sent);
  ASSERT_EQ(client.Send("", {"CALL|h|v|0"}), Result::Sent);
  ASSERT_EQ(client.Send("default", {"CALL|k|w|0"}), Result::Sent);
  // The empty name and "default" are two names.
  EXPECT_EQ(client.SocketCount(), 3u);

  // By header: messages of different connections arrive in any order.
  std::map<std::string, std::vector<std::string>> got;
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> message = router.Receive();
    ASSERT_GE(message.size(), 2u);
    got[message[1]] = message;
  }
  const auto& first = got["CALL|f|t|2"];
  ASSERT_EQ(first.size(), 4u);  // identity, header, "i:1", the empty frame
  EXPECT_EQ(first[2], "i:1");
  EXPECT_EQ(first[3], "");
  EXPECT_EQ(got["CALL|g|u|0"], (std::vector<std::string>{first[0], "CALL|g|u|0"}));
  EXPECT_NE(got["CALL|h|v|0"][0], first[0]);
  EXPECT_NE(got["CALL|k|w|0"][0], got["CALL|h|v|0"][0]);
  client.Shutdown();
}

TEST(ZmqXRpcClient, NoFramesAreNotARequest) {
  ZmqXRpcClient client("tcp://127.0.0.1:9");
  EXPECT_EQ(client.Send("p", {}), Result::NotSent);
  EXPECT_EQ(client.SocketCount(), 0u);
}

TEST(ZmqXRpcClient, WithoutABrokerRequestsQueueUntilTheQueueIsFullThenTheSocketIsDropped) {
  // A port nobody listens on: the connection never comes up.
  ZmqXRpcClient client("tcp://127.0.0.1:9", 50ms);
  int sent = 0;
  Result last = Result::Sent;
  while (sent < 5000 && (last = client.Send("p", {"CALL|f|t|0"})) == Result::Sent) ++sent;
  EXPECT_EQ(last, Result::SocketDropped);
  EXPECT_GE(sent, 1000);  // the high-water mark
  EXPECT_EQ(client.SocketCount(), 0u);
  // The next request starts over with a new socket and an empty queue.
  EXPECT_EQ(client.Send("p", {"CALL|f|t|0"}), Result::Sent);
  EXPECT_EQ(client.SocketCount(), 1u);
  client.Shutdown();
}

TEST(ZmqXRpcClient, AShutDownClientSendsNothingUntilStartedAgain) {
  Router router;
  ZmqXRpcClient client(router.endpoint);
  ASSERT_EQ(client.Send("p", {"CALL|a|t|0"}), Result::Sent);
  EXPECT_EQ(router.Receive().back(), "CALL|a|t|0");
  client.Shutdown();
  EXPECT_EQ(client.SocketCount(), 0u);
  EXPECT_EQ(client.Send("p", {"CALL|b|t|0"}), Result::NotSent);
  EXPECT_EQ(client.SocketCount(), 0u);
  client.Shutdown();  // a second time changes nothing

  // A close and a re-open of the add-in in one Excel.
  client.Start();
  ASSERT_EQ(client.Send("p", {"CALL|c|t|0"}), Result::Sent);
  EXPECT_EQ(router.Receive().back(), "CALL|c|t|0");
  client.Shutdown();
}

}  // namespace
}  // namespace ombrel
