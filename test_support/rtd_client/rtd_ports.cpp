/*
 * Chooses which endpoints must be free and leaves the waiting to WaitUntilBindable.
 */
#include "test_support/rtd_client/rtd_ports.h"

#include <string>
#include <vector>

#include "common/rtd_endpoints.h"
#include "test_support/zmq_ports.h"

namespace ombrel::rtd_client {

bool WaitUntilRtdEndpointsFree(std::chrono::milliseconds limit) {
  std::vector<std::string> endpoints{kRtdCommandEndpoint};
  const std::string pub = RtdBroadcastEndpoint();
  // A prefix test: rfind from position 0 can match only at the start.
  if (pub.rfind("tcp://", 0) == 0) endpoints.push_back(pub);
  return test_ports::WaitUntilBindable(endpoints, limit);
}

}  // namespace ombrel::rtd_client
