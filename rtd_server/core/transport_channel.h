#pragma once
// The two outputs of one running transport: replies on the command channel
// and broadcasts on the broadcast channel.
#include <string>
#include <utility>
#include <vector>

namespace ombrel::rtd {

class TransportChannel {
 public:
  virtual ~TransportChannel() = default;
  virtual void SendResponse(const std::string& clientId, const std::string& status, const std::string& message) = 0;
  virtual void BroadcastMessage(const std::string& topic, const std::string& flags, const std::string& value) = 0;
  // Final values ("F") of several topics, (topic, value) in order, as one
  // broadcast each.
  using Finals = std::vector<std::pair<std::string, const std::string*>>;
  virtual void BroadcastFinals(const Finals& finals) {
    for (const auto& [topic, value] : finals) BroadcastMessage(topic, "F", *value);
  }
};

}  // namespace ombrel::rtd
