// ombrel_test_worker: a worker process for external functions, for the tests
// and the demo. See worker_options.cpp for its command line.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support/worker/definitions_file.h"
#include "test_support/worker/worker_functions.h"
#include "test_support/worker/worker_log.h"
#include "test_support/worker/worker_loop.h"
#include "test_support/worker/worker_options.h"

namespace {

// Shared by the signal handler and RunWorker; nothing here sets it back to false.
std::atomic<bool> g_stop{false};

// Does no more than store a flag, since a signal may interrupt code that holds a lock or is
// allocating.
extern "C" void OnSignal(int) { g_stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrel::worker;
  const auto parsed = ParseWorkerOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) {
    // The temporary string lives until the end of the full expression, so its c_str() is still
    // valid inside fputs.
    std::fputs(parsed.help ? "" : (parsed.error + "\n").c_str(), stderr);
    std::fputs(WorkerUsage(), stderr);
    // Asking for help is a success; a command line that cannot be used gives 2, apart from the 1
    // for an unwritten definition file.
    return parsed.help ? 0 : 2;
  }
  const WorkerOptions& options = *parsed.options;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#ifdef SIGBREAK
  std::signal(SIGBREAK, OnSignal);
#endif
  auto logger = MakeWorkerLogger(options.name, options.logFile, options.verbose);
  // Written before the worker runs, so a failure here ends the process without entering RunWorker.
  if (!options.definitionsFile.empty()) {
    std::string why;
    if (!WriteDefinitionsFile(options.definitionsFile, DefinitionsJson(WorkerFunctions(), options.processName), &why)) {
      logger->error("definition file not written: {}", why);
      return 1;
    }
    logger->info("wrote {}", options.definitionsFile);
  }
  return RunWorker(options, g_stop, logger);
}
