/*
 * Brings the asynchronous services up in dependency order and takes them down again. Start-up
 * deploys the server library, registers it or settles for a ProgID that already resolves, and only
 * then starts the cache and the two clients, so a false return means that call started none of
 * them. The close path shuts the services down one after another, while the unload path uses only
 * the non-blocking releases. No state is kept here: it lives in the process-wide singletons.
 */
#include "addin/rtd/rtd_lifecycle.h"

#include <string>

#include "addin/external/zmq_xrpc_client.h"
#include "addin/rtd/com_server_registration.h"
#include "addin/rtd/rtd_cache.h"
#include "addin/rtd/server_extraction.h"
#include "addin/rtd/zmq_rtd_client.h"
#include "common/rtd_endpoints.h"
#include "spdlog/details/os.h"

namespace ombrel {

bool InitializeRTD(std::shared_ptr<spdlog::logger> log, platform::ModuleHandle module, std::uint16_t resourceId,
                   const WString& xllPath) {
  const platform::ResourceLookup library = platform::FindRcData(module, resourceId);
  // Read at once, before a later system call can replace the thread's last error; any other status
  // passes 0, so no stale code is reported.
  const unsigned long error = library.status == platform::ResourceLookup::Status::NotFound ? platform::LastError() : 0;
  return InitializeRTD(*log, library, error, xllPath);
}

bool InitializeRTD(spdlog::logger& log, const platform::ResourceLookup& library, unsigned long findError,
                   const WString& xllPath, const DeploymentSystem& system) {
  log.info("Extracting and registering COM server for async");
  const auto path = DeployServerLibrary(library, findError, "Tarvello.dll", log, system);
  if (!path) {
    log.warn("Failed to extract Tarvello.dll from resources - RTD functions will not be available");
    return false;
  }
  if (!RegisterComServer(*path, log, system)) {
    log.info("Tarvello COM server registration failed (possibly already registered) - verifying COM availability");
    // A failed registration is fatal only when the ProgID does not resolve either; an earlier
    // registration is enough to go on.
    if (!system.progIdResolves(kRtdProgIdW)) {
      log.error("Tarvello COM server is not registered and registration failed - RTD functions will not work");
      return false;
    }
    log.info("Tarvello COM server is already registered and available - continuing normally");
  }
  // Tested before the cache is touched: Initialize does nothing without a path, and this function
  // would then return true with no listener running.
  if (xllPath.empty()) {
    log.error("XLL path is empty, cannot initialize RTD cache");
    return false;
  }
  RTDCache& cache = RTDCache::Instance();
  cache.SetXllPath(xllPath);
  const std::string starting =
      "[RTD] Initializing RTD cache from main thread (thread ID: " + std::to_string(spdlog::details::os::thread_id()) + ")";
  log.info("{}", starting);
  platform::DebugOutput((starting + "\n").c_str());
  if (const std::string warning = RtdPubEndpointWarning(); !warning.empty()) log.warn("{}", warning);
  cache.Initialize();
  ZmqRtdClient::Instance().Start();
  ZmqXRpcClient::Instance().Start();  // a close in this process shut it down
  return true;
}

void ShutdownRTD(std::shared_ptr<spdlog::logger> log) {
  log->info("Shutting down RTD cache and ZMQ clients");
  RTDCache::Instance().Shutdown();
  ZmqRtdClient::Instance().Shutdown();
  ZmqXRpcClient::Instance().Shutdown();
  log->info("All ZMQ clients shut down");
  log->info("RTD shutdown complete (COM registration preserved for other instances)");
}

void ReleaseRTDForUnload() noexcept {
  RTDCache::Instance().ReleaseForUnload();
  ZmqRtdClient::Instance().ReleaseForUnload();
}

}  // namespace ombrel
