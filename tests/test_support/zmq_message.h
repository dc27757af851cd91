#pragma once
// Reading a whole multipart ZeroMQ message in tests.
#include <string>
#include <vector>

#include "zmq.hpp"

namespace ombrel::testing {

// The frames of one message; those read so far when a receive times out
// (none when the first does).
inline std::vector<std::string> ReceiveMessage(zmq::socket_t& socket) {
  std::vector<std::string> frames;
  zmq::message_t frame;
  do {
    if (!socket.recv(frame)) return frames;
    frames.push_back(frame.to_string());
  } while (frame.more());
  return frames;
}

}  // namespace ombrel::testing
