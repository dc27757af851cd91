#pragma once
// The test worker's command line.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::worker {

inline constexpr char kBrokerBackendEndpoint[] = "tcp://127.0.0.1:55558";

struct WorkerOptions {
  std::string backendEndpoint = kBrokerBackendEndpoint;
  std::string rtdEndpoint;  // default: the RTD server's command endpoint
  std::string name = "worker";
  std::optional<std::chrono::milliseconds> timeLimit;
  std::chrono::milliseconds gather{0};
  std::chrono::milliseconds retryBudget{30000};
  std::string logFile;  // empty: standard error
  bool verbose = false;
  std::string definitionsFile;  // written at start when set
  std::string processName;      // its process_name
};

struct ParsedOptions {
  std::optional<WorkerOptions> options;  // nothing: `error` says why, or help was asked for
  std::string error;
  bool help = false;
};

ParsedOptions ParseWorkerOptions(const std::vector<std::string>& args);
const char* WorkerUsage();

}  // namespace ombrel::worker
