#include "test_support/rtd_client/rtd_ports.h"

#include <string>
#include <thread>
#include <vector>

#include "common/rtd_endpoints.h"
#include "zmq.hpp"

namespace ombrel::rtd_client {

bool WaitUntilRtdEndpointsFree(std::chrono::milliseconds limit) {
  std::vector<std::string> endpoints{kRtdCommandEndpoint};
  const std::string pub = RtdBroadcastEndpoint();
  if (pub.rfind("tcp://", 0) == 0) endpoints.push_back(pub);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool free = true;
    {
      zmq::context_t context(1);
      for (const std::string& endpoint : endpoints) {
        try {
          zmq::socket_t probe(context, zmq::socket_type::router);
          probe.set(zmq::sockopt::linger, 0);
          probe.bind(endpoint);
        } catch (const zmq::error_t&) {
          free = false;
          break;
        }
      }
    }
    if (free) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ombrel::rtd_client
