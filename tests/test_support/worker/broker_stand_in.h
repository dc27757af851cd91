#pragma once
// A plain ZeroMQ proxy in the broker's place: callers' DEALERs connect to its
// ROUTER frontend, workers' DEALERs to its DEALER backend.
#include <string>
#include <thread>
#include <vector>

#include "zmq.hpp"

namespace ombrel::testing {

class BrokerStandIn {
 public:
  BrokerStandIn(const std::string& frontend, const std::string& backend);
  ~BrokerStandIn();
  BrokerStandIn(const BrokerStandIn&) = delete;
  BrokerStandIn& operator=(const BrokerStandIn&) = delete;

  // As bound, a wildcard port resolved.
  const std::string& FrontendEndpoint() const { return m_frontendEndpoint; }
  const std::string& BackendEndpoint() const { return m_backendEndpoint; }

 private:
  zmq::context_t m_context;
  zmq::socket_t m_frontend;
  zmq::socket_t m_backend;
  std::string m_frontendEndpoint;
  std::string m_backendEndpoint;
  std::thread m_thread;
};

// A caller of external functions: sends requests to the broker's frontend.
class RequestClient {
 public:
  explicit RequestClient(const std::string& frontend);
  // "CALL|<function>|<topic>|<count>" and the argument frames; `count`
  // defaults to the number of arguments.
  void Send(const std::string& function, const std::string& topic, const std::vector<std::string>& arguments,
            std::string count = {});

 private:
  zmq::context_t m_context;
  zmq::socket_t m_dealer;
};

}  // namespace ombrel::testing
