#include "addin/external/external_lifecycle.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "addin/external/broker_endpoints.h"
#include "addin/external/external_definitions.h"
#include "addin/external/external_process_manager.h"
#include "addin/external/pending_external_calls.h"
#include "addin/external/python_resources.h"
#include "addin/external/python_runtime.h"
#include "addin/external/runtime_config.h"
#include "addin/external/utf8_path.h"
#include "addin/external/worker_definitions.h"
#include "addin/external/zmq_broker.h"
#include "addin/external/zmq_xrpc_client.h"
#include "addin/shell/async_decision.h"
#include "addin/shell/logging_setup.h"
#include "common/platform.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// The xrpc folder, made when missing; nothing (logged) when it cannot be had.
std::optional<fs::path> XrpcDirectory(spdlog::logger& log, const fs::path& addin) {
  const auto appData = platform::LocalAppDataFolder();
  if (!appData) {
    log.warn("Failed to get AppData path, skipping external function registration");
    return std::nullopt;
  }
  const fs::path xrpc = XrpcFolder(*appData, addin);
  std::error_code ec;
  fs::create_directories(xrpc, ec);  // judged by the test below
  if (!fs::is_directory(xrpc, ec)) {
    log.info("xrpc directory not accessible at {}, skipping external function registration", PathToUtf8(xrpc));
    return std::nullopt;
  }
  return xrpc;
}

void StartBroker(const std::shared_ptr<spdlog::logger>& log) {
  log->info("Starting ZMQ ROUTER-DEALER broker for load balancing");
  g_broker.reset();  // an earlier open's broker frees the ports first
  g_broker = std::make_unique<ZmqBroker>(log, kBrokerFrontendEndpoint, kBrokerBackendEndpoint, BrokerHooks());
  if (!g_broker->Start()) {
    log->error("Failed to start ZMQ broker - Python functions will not work");
    g_broker.reset();
    return;
  }
  log->info("ZMQ broker started successfully (frontend: {}, backend: {})", g_broker->FrontendEndpoint(),
            g_broker->BackendEndpoint());
}

// True when the workers were started.
bool StartPython(const std::shared_ptr<spdlog::logger>& log, const fs::path& xrpc, const std::string& stem) {
  log->info("Bootstrappin'. Starting Python runtime before loading functions");
  const PythonConfig config = LoadPythonConfig(xrpc);
  const DefinitionFiles before = DefinitionFiles::Of(xrpc);
  log->info("Calling InitializePythonRuntime with xll_name='{}'...", stem);
  if (!InitializePythonRuntime(log, config, stem)) {
    log->error("FAILURE: Failed to bootstrap Python runtime");
    return false;
  }
  log->info("SUCCESS: Python runtime bootstrapped successfully");
  log->info("Waiting for Python to write metadata files...");
  WaitForWorkerDefinitions(*log, xrpc, before);
  return true;
}

// The Python worker's definition file, when no worker runs to serve it: its
// functions would wait for ever.
std::set<fs::path> StalePythonDefinitions(spdlog::logger& log, const fs::path& xrpc) {
  const fs::path file = xrpc / kPythonWorkerDefinitions;
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  log.warn("The Python runtime did not start: the functions of {}, written by an earlier Python worker, "
           "are not registered",
           PathToUtf8(file));
  return {file.filename()};
}

void StartWorkers(const std::shared_ptr<spdlog::logger>& log, const fs::path& xrpc) {
  const RuntimeConfig config = LoadRuntimeConfig(xrpc);
  log->info("Loaded runtime config: spawn_count={}", config.spawn_count);
  // Zero or less means that no workers are wanted. SpawnProcesses would answer false for it, which
  // would be logged as a failed start.
  if (config.spawn_count <= 0) return;
  log->info("Initializing external runtime for external functions");
  if (!ExternalProcessManager::SpawnProcesses(log, config)) {
    log->error("Failed to spawn external runtime processes - external functions will not work");
  }
}

}  // namespace

ZmqBroker::Hooks BrokerHooks() {
  ZmqBroker::Hooks hooks;
  hooks.workerLost = [](size_t workersLeft) { PendingExternalCalls::Instance().WorkerLost(workersLeft); };
  hooks.unserved = [](const std::vector<std::string>& headers, std::chrono::milliseconds waited) {
    PendingExternalCalls::Instance().Unserved(headers, waited);
  };
  return hooks;
}

void StartExternalFunctions(std::shared_ptr<spdlog::logger> log, const WString& addinPath, const ExcelResult& xllName) {
  const fs::path addin = WideToPath(addinPath);
  const std::optional<fs::path> xrpc = XrpcDirectory(*log, addin);
  if (!xrpc) {
    StartBroker(log);  // workers started from elsewhere still reach the functions
    return;
  }

  const fs::path pythonDirectory = GetPythonDirectory();
  const std::string entry = GetPythonEntrypoint();
  log->info("Python directory: '{}', entrypoint: '{}'", PathToUtf8(pythonDirectory),
            entry.empty() ? "main.py (default)" : entry);
  const bool hasEmbeddedPython = !pythonDirectory.empty();
  log->info("hasEmbeddedPython = {}", hasEmbeddedPython);

  StartBroker(log);
  std::set<fs::path> passOver;
  if (hasEmbeddedPython) {
    if (!StartPython(log, *xrpc, PathToUtf8(AddinStem(addin)))) passOver = StalePythonDefinitions(*log, *xrpc);
  } else {
    if (PythonPackageCarried()) {
      ShowPythonFailure(*log, "its Python package could not be put in place", xrpc->parent_path() / "ombrel.log");
      passOver = StalePythonDefinitions(*log, *xrpc);
    }
    StartWorkers(log, *xrpc);
  }

  log->info("Loading external functions from xrpc directory: {}", PathToUtf8(*xrpc));
  const bool hasExternalFunctions = LoadExternalFunctions(*xrpc, xllName, passOver);
  log->info("hasExternalFunctions = {}", hasExternalFunctions);
  if (!hasExternalFunctions && !hasEmbeddedPython) log->info("No external functions or embedded Python found");
}

void StopExternalFunctions(std::shared_ptr<spdlog::logger> log) {
  ExternalProcessManager::StopRestarting();  // a worker that ends from here on stays ended
  if (g_broker) {
    g_broker->Stop();
    g_broker.reset();
  }
  log->info("Shutting down external runtime processes");
  ExternalProcessManager::ShutdownProcesses(log);
}

// Under the loader lock another thread may be unable to finish, so waiting for one could hang the
// unload. That is why each part has its own way to end without waiting.
void ReleaseExternalForUnload() noexcept {
  ZmqXRpcClient::Instance().ReleaseForUnload();
  if (g_broker) {
    g_broker->ReleaseForUnload();
    g_broker.reset();  // finds nothing left to wait for
  }
  // An exception leaving a noexcept function would terminate the whole process. The handler writes
  // to the debug output because getting the logger may be what failed.
  try {
    ExternalProcessManager::ShutdownProcesses(ShellLogger(), ProcessShutdown::TerminateNow);
  } catch (...) {
    platform::DebugOutput("[XLL] DllMain: Stopping the worker processes failed\n");
  }
}

}  // namespace ombrel
