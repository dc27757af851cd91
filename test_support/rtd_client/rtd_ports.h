#pragma once
// The RTD server's endpoints are fixed, and a stopped server lets go of them on
// its own threads: a test waits until they can be bound before it starts the
// next server in the same process.
#include <chrono>

namespace ombrel::rtd_client {

// True once the command endpoint and, when it is a tcp one, the broadcast
// endpoint could both be bound (and were released again) within `limit`.
bool WaitUntilRtdEndpointsFree(std::chrono::milliseconds limit);

}  // namespace ombrel::rtd_client
