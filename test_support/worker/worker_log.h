#pragma once
// The worker's logger: lines tagged with the worker's name, to standard error
// or appended to a file, flushed as they are written.
#include <memory>
#include <string>

#include "spdlog/logger.h"

namespace ombrel::worker {

// Falls back to standard error when the file cannot be opened.
std::shared_ptr<spdlog::logger> MakeWorkerLogger(const std::string& name, const std::string& logFile, bool verbose);

}  // namespace ombrel::worker
