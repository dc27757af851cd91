#pragma once
// The two outputs of one running transport: replies on the command channel
// and broadcasts on the broadcast channel.
#include <string>

namespace ombrel::rtd {

class TransportChannel {
 public:
  virtual ~TransportChannel() = default;
  virtual void SendResponse(const std::string& clientId, const std::string& status, const std::string& message) = 0;
  virtual void BroadcastMessage(const std::string& topic, const std::string& flags, const std::string& value) = 0;
};

}  // namespace ombrel::rtd
