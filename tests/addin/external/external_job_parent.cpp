// Starts one sleeping probe through the process manager, writes its process
// id to the file given, and ends this process at once, cleaning up nothing.
//   external_job_parent <probe> <pid file>
#include <fstream>
#include <memory>

#include "addin/external/external_process_manager.h"
#include "common/platform.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto log = std::make_shared<spdlog::logger>("job-parent");
  const ombrel::RuntimeConfig config{std::string("\"") + argv[1] + "\" --sleep 120000", "", 1, "probe"};
  if (!ombrel::ExternalProcessManager::SpawnProcesses(log, config)) return 3;
  {
    std::ofstream out(argv[2]);
    out << ombrel::ExternalProcessManager::Listed().at(0).processId << "\n";
  }
  ombrel::platform::ExitProcessNow(0);
}
