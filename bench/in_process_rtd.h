#pragma once
// The RTD side of a benchmark in one process: the server's core on its fixed
// command port with its broadcasts on a port of their own, the add-in's cache
// listening to them, and the add-in's command client.
#include <chrono>
#include <memory>
#include <thread>

#include "addin/rtd/rtd_cache.h"
#include "addin/rtd/zmq_rtd_client.h"
#include "common/rtd_endpoints.h"
#include "rtd_server/core/rtd_server_core.h"
#include "rtd_server/core/update_notifier.h"
#include "test_support/zmq_ports.h"

namespace ombrel::bench {

struct NullNotifier final : rtd::UpdateNotifier {
  void Notify() override {}
};

class InProcessRtd {
 public:
  explicit InProcessRtd(std::shared_ptr<rtd::UpdateNotifier> notifier) {
    if (!test_ports::WaitUntilBindable({kRtdCommandEndpoint}, std::chrono::seconds(20))) return;
    if (!m_server.StartTransport(std::move(notifier), kRtdCommandEndpoint, "tcp://127.0.0.1:*")) return;
    RTDCache& cache = RTDCache::Instance();
    cache.SetXllPath(OMBREL_W("bench.xll"));
    cache.Initialize(m_server.Transport()->PubEndpoint());
    ZmqRtdClient::Instance().Start();
    // A subscription takes a moment to reach the publisher; broadcasts sent
    // before it would be lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_ready = cache.Listening();
  }
  ~InProcessRtd() {
    ZmqRtdClient::Instance().Shutdown();
    RTDCache::Instance().Shutdown();
    m_server.Terminate();
  }
  InProcessRtd(const InProcessRtd&) = delete;
  InProcessRtd& operator=(const InProcessRtd&) = delete;

  bool Ready() const { return m_ready; }
  rtd::RtdServerCore& Server() { return m_server; }

 private:
  rtd::RtdServerCore m_server;
  bool m_ready = false;
};

}  // namespace ombrel::bench
