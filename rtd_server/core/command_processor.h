#pragma once
// Executes one command of the command channel against the server's topics
// and sends exactly one reply through the channel it arrived on.
#include <string>
#include <vector>

#include "rtd_server/core/server_state.h"
#include "rtd_server/core/transport_channel.h"
#include "spdlog/logger.h"

namespace ombrel::rtd {

void ProcessZmqCommand(ServerState& state, spdlog::logger& logger, TransportChannel& channel,
                       const std::string& clientId, const std::vector<std::string>& frames);

}  // namespace ombrel::rtd
