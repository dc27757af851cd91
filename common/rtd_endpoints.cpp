#include "common/rtd_endpoints.h"

#include <system_error>

#include "common/platform.h"

namespace ombrel {

bool IsAcceptableRtdPubEndpoint(const std::string& endpoint) {
  constexpr std::string_view kIpc = "ipc://";
  constexpr std::string_view kTcp = "tcp://127.0.0.1:";
  const std::string_view e = endpoint;
  if (e.substr(0, kIpc.size()) == kIpc) return e.size() > kIpc.size();
  if (e.substr(0, kTcp.size()) != kTcp) return false;
  const std::string_view port = e.substr(kTcp.size());
  // Five digits reach at most 99999, so value cannot overflow; the range check below then rejects
  // 0 and 65536.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::string RtdPubEndpointWarning() {
  const auto overridden = platform::GetEnv(kRtdPubEndpointVariable);
  if (!overridden) return {};
  const std::string name = kRtdPubEndpointVariable;
  if (!IsAcceptableRtdPubEndpoint(*overridden)) {
    return name + " '" + *overridden + "' is neither an ipc path nor tcp on 127.0.0.1, and is ignored";
  }
  if (overridden->rfind("tcp://", 0) == 0) {
    return name + " is set: RTD broadcasts go to " + *overridden +
           ", where any local process of any user can subscribe and read every value";
  }
  return name + " is set: RTD broadcasts go to " + *overridden +
         " instead of the per-user socket; whoever can open that path can read every value";
}

std::string RtdBroadcastEndpoint() {
  if (auto overridden = platform::GetEnv(kRtdPubEndpointVariable)) {
    // An unacceptable override is ignored and the default path is used.
    if (IsAcceptableRtdPubEndpoint(*overridden)) return *overridden;
  }
  auto base = platform::LocalAppDataFolder();
  if (!base) return {};
  const std::filesystem::path folder = *base / "ombrel" / "runtime";
  std::error_code ec;
  // The error code overload does not throw; the endpoint is returned whether or not the folder
  // could be made.
  std::filesystem::create_directories(folder, ec);
  const std::u8string path = (folder / "ombrel_rtd_pub").u8string();
  return "ipc://" + std::string(path.begin(), path.end());
}

}  // namespace ombrel
