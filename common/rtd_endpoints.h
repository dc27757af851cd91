#pragma once
// The endpoints of the RTD server's two ZeroMQ channels, shared by the
// server and the add-in so that both always meet.
#include <string>

namespace ombrel {

// The command channel (the server's ROUTER socket).
inline constexpr char kRtdCommandEndpoint[] = "tcp://127.0.0.1:55555";

// Environment variable that replaces the broadcast endpoint on hosts without
// AF_UNIX sockets. Accepted values: "ipc://<path>" or "tcp://127.0.0.1:<port>".
inline constexpr char kRtdPubEndpointVariable[] = "OMBREL_RTD_PUB_ENDPOINT";

// The broadcast channel (the server's XPUB socket): the override when it is
// set and acceptable, else an ipc endpoint in the runtime folder under the
// user's local application data ("ombrel\runtime\ombrel_rtd_pub"), which is
// created if missing. Empty when there is neither.
std::string RtdBroadcastEndpoint();

// What both libraries warn of when kRtdPubEndpointVariable is set: that an
// acceptable override takes the broadcasts, every cell's value, away from the
// per-user socket (on tcp, to where any local process can subscribe), or that
// an unacceptable one is ignored. Empty when the variable is not set.
std::string RtdPubEndpointWarning();

// Whether `endpoint` is an acceptable override: an ipc path, or tcp on the
// IPv4 loopback address with a port from 1 to 65535.
bool IsAcceptableRtdPubEndpoint(const std::string& endpoint);

}  // namespace ombrel
