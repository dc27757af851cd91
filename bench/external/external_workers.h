#pragma once
// The external road of a benchmark in one process: the add-in's broker on its
// fixed ports, test workers on threads of their own at its backend (their
// results go to the RTD server's command port), and the add-in's request
// client. The stub `stub` is bound to `function` of the process "worker".
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "addin/external/broker_endpoints.h"
#include "addin/external/external_lifecycle.h"
#include "addin/external/external_stub_registry.h"
#include "addin/external/pending_external_calls.h"
#include "addin/external/zmq_broker.h"
#include "addin/external/zmq_xrpc_client.h"
#include "bench/quiet_logs.h"
#include "common/rtd_endpoints.h"
#include "test_support/worker/worker_loop.h"
#include "test_support/worker/worker_options.h"
#include "test_support/zmq_ports.h"

namespace ombrel::bench {

inline constexpr WChar kWorkerProcess[] = OMBREL_W("worker");

class ExternalWorkers {
 public:
  ExternalWorkers(int workers, const char* stub, const WString& function) : m_stub(stub) {
    if (!test_ports::WaitUntilBindable({kBrokerFrontendEndpoint, kBrokerBackendEndpoint}, std::chrono::seconds(20)))
      return;
    m_broker = std::make_unique<ZmqBroker>(QuietLogs(), kBrokerFrontendEndpoint, kBrokerBackendEndpoint, BrokerHooks());
    if (!m_broker->Start()) return;
    for (int i = 0; i < workers; ++i) {
      worker::WorkerOptions options;
      options.name = "bench-worker-" + std::to_string(i + 1);
      options.rtdEndpoint = kRtdCommandEndpoint;
      m_threads.emplace_back([this, options] { worker::RunWorker(options, m_stop, QuietLogs()); });
    }
    ZmqXRpcClient::Instance().Start();
    ExternalStubRegistry::Instance().Register(m_stub, function, kWorkerProcess);
    // The workers' connections take a moment; requests sent before any
    // worker is there wait in the broker.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_ready = true;
  }
  ~ExternalWorkers() {
    ExternalStubRegistry::Instance().Register(m_stub, WString());
    ZmqXRpcClient::Instance().Shutdown();
    m_stop.store(true);
    for (std::thread& t : m_threads) t.join();
    m_broker.reset();
  }
  ExternalWorkers(const ExternalWorkers&) = delete;
  ExternalWorkers& operator=(const ExternalWorkers&) = delete;

  bool Ready() const { return m_ready; }

 private:
  std::string m_stub;
  std::unique_ptr<ZmqBroker> m_broker;
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
  bool m_ready = false;
};

}  // namespace ombrel::bench
