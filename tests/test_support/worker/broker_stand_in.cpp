/*
 * Runs a ZeroMQ proxy on its own thread between two bound sockets, and provides a client that
 * sends multipart call requests to the frontend. Binding comes before the thread starts, so both
 * endpoints are known once the constructor returns.
 */
#include "tests/test_support/worker/broker_stand_in.h"

namespace ombrel::testing {

BrokerStandIn::BrokerStandIn(const std::string& frontend, const std::string& backend)
    : m_context(1), m_frontend(m_context, zmq::socket_type::router), m_backend(m_context, zmq::socket_type::dealer) {
  m_frontend.set(zmq::sockopt::linger, 0);
  m_backend.set(zmq::sockopt::linger, 0);
  m_frontend.bind(frontend);
  m_backend.bind(backend);
  m_frontendEndpoint = m_frontend.get(zmq::sockopt::last_endpoint);
  m_backendEndpoint = m_backend.get(zmq::sockopt::last_endpoint);
  // Until the join, only this thread may use the two sockets, as ZeroMQ sockets are not
  // thread-safe.
  m_thread = std::thread([this] {
    try {
      zmq::proxy(m_frontend, m_backend);
    } catch (const zmq::error_t&) {
      // The context was shut down.
    }
  });
}

BrokerStandIn::~BrokerStandIn() {
  // Makes the blocked proxy throw, which ends the thread; joining first would wait forever.
  m_context.shutdown();
  m_thread.join();
}

RequestClient::RequestClient(const std::string& frontend) : m_context(1), m_dealer(m_context, zmq::socket_type::dealer) {
  m_dealer.set(zmq::sockopt::linger, 0);
  m_dealer.connect(frontend);
}

void RequestClient::Send(const std::string& function, const std::string& topic,
                         const std::vector<std::string>& arguments, std::string count) {
  // Arguments a and b give the frames CALL|f|t|2, a, b, with sndmore on all but the last. A count
  // passed in is sent unchanged, even if it differs from the number of frames.
  if (count.empty()) count = std::to_string(arguments.size());
  const std::string header = "CALL|" + function + "|" + topic + "|" + count;
  m_dealer.send(zmq::buffer(header), arguments.empty() ? zmq::send_flags::none : zmq::send_flags::sndmore);
  for (size_t i = 0; i < arguments.size(); ++i) {
    m_dealer.send(zmq::buffer(arguments[i]), i + 1 < arguments.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

}  // namespace ombrel::testing
