#pragma once
// The worker: takes requests from the broker's backend, computes them and
// hands the results to the RTD server, until `stop` is set or its time limit
// has passed.
#include <atomic>
#include <memory>

#include "spdlog/logger.h"
#include "test_support/worker/worker_options.h"

namespace ombrel::worker {

// The process's exit code: 0 after a stop, 1 when the sockets could not be set up.
int RunWorker(const WorkerOptions& options, const std::atomic<bool>& stop, std::shared_ptr<spdlog::logger> logger);

}  // namespace ombrel::worker
