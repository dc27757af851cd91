#pragma once
// The request broker's fixed endpoints on the loopback interface.

namespace ombrel {

// ROUTER: the add-in's external-call clients connect here.
inline constexpr char kBrokerFrontendEndpoint[] = "tcp://127.0.0.1:55557";
// DEALER: the worker processes connect here.
inline constexpr char kBrokerBackendEndpoint[] = "tcp://127.0.0.1:55558";

}  // namespace ombrel
