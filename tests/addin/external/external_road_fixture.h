#pragma once
// The add-in's own singletons of the external road with asynchronous support
// on: RTDCache, the RTD command client against a test ROUTER on the server's
// fixed port, a real broker on its fixed ports, a worker socket of the test's
// own at the broker's backend, and Excel's xlfRtd answered by a fake.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addin/external/broker_endpoints.h"
#include "addin/external/external_lifecycle.h"
#include "addin/external/pending_external_calls.h"
#include "addin/external/zmq_broker.h"
#include "addin/external/zmq_xrpc_client.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/rtd/topic_key.h"
#include "bridge_fixture.h"
#include "external_test_support.h"
#include "test_support/zmq_ports.h"
#include "tests/addin/shell/fake_excel.h"
#include "spdlog/spdlog.h"
#include "zmq.hpp"

namespace ombrel::test {

class ExternalRoad : public BridgeTest {
 protected:
  void SetUp() override {
    m_excel.On(xlfRtd, [this](const std::vector<XLValue>& args, XLValue& r) {
      m_subscribed.push_back(args.at(2).AsWString());
      r = XLValue(WString(OMBREL_W("waiting")));
      return xlretSuccess;
    });
    // The add-in's own lines go to the default logger: the test reads them too.
    m_previousDefault = spdlog::default_logger();
    spdlog::set_default_logger(m_log.Logger());
    ZmqXRpcClient::Instance().Start();
    StartBroker();
    ConnectWorker();
  }
  void TearDown() override {
    ZmqXRpcClient::Instance().Shutdown();
    // Before the worker leaves: libzmq leaks a message when a context ends
    // while a peer is going away.
    m_broker.reset();
    m_worker.reset();
    spdlog::set_default_logger(m_previousDefault);
    EXPECT_EQ(m_excel.Outstanding(), 0);
  }

  void StartBroker() {
    ASSERT_TRUE(test_ports::WaitUntilBindable({kBrokerFrontendEndpoint, kBrokerBackendEndpoint}, std::chrono::seconds(20)));
    m_broker = std::make_unique<ZmqBroker>(m_log.Logger(), kBrokerFrontendEndpoint, kBrokerBackendEndpoint,
                                           BrokerHooks(), m_workerWait);
    ASSERT_TRUE(m_broker->Start());
  }
  void ConnectWorker() {
    m_worker = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::dealer);
    m_worker->set(zmq::sockopt::linger, 0);
    m_worker->connect(kBrokerBackendEndpoint);
  }

  // The next request at the worker, the routing identity of the client's
  // socket first; empty when none comes within `timeout`.
  std::vector<std::string> NextRoutedRequest(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    m_worker->set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
    std::vector<std::string> frames;
    zmq::message_t frame;
    do {
      if (!m_worker->recv(frame)) return {};
      frames.push_back(frame.to_string());
    } while (frame.more());
    return frames;
  }
  // The same without the routing identity.
  std::vector<std::string> NextRequest(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::vector<std::string> frames = NextRoutedRequest(timeout);
    if (!frames.empty()) frames.erase(frames.begin());
    return frames;
  }

  static WString TopicOf(const WString& function, const std::vector<const XLOPER12*>& args) {
    TopicKey key(function);
    for (const XLOPER12* arg : args) AppendArgKey(key, arg);
    return BuildTopic(key);
  }

  // A function name no earlier test used, so its topics are new to the cache.
  static WString FreshFunction(const char* stem) {
    static int counter = 0;
    return Utf8ToWide(std::string(stem) + std::to_string(++counter));
  }

  FakeExcel m_excel;
  LogCapture m_log;
  std::shared_ptr<spdlog::logger> m_previousDefault;
  std::vector<WString> m_subscribed;
  zmq::context_t m_context;
  std::chrono::milliseconds m_workerWait = kWorkerWait;  // the broker's, at its next start
  std::unique_ptr<ZmqBroker> m_broker;
  std::unique_ptr<zmq::socket_t> m_worker;
};

}  // namespace ombrel::test
