#pragma once
// The Python bootstrap: checks the user's interpreter and its version against
// the carried wheels, makes the virtual environment in the python folder once
// (ready only with its marker, written after the dependencies were installed;
// a failed build is recorded and not repeated for the same inputs), and
// starts the workers from it. The steps run hidden; what they print goes to
// "python_setup.log" beside the python folder and, when a step fails, into
// the log.
#include <filesystem>
#include <memory>
#include <string>

#include "addin/external/runtime_config.h"
#include "spdlog/logger.h"

namespace ombrel {

// True only when the workers were started. Reads g_python_directory and
// g_python_entrypoint; `xllName` is the add-in's file stem. A failure is
// shown to the user in one alert.
bool InitializePythonRuntime(std::shared_ptr<spdlog::logger> logger, const PythonConfig& config,
                             const std::string& xllName);

// Logs and shows in an Excel alert that the Python functions are not
// available, `reason` completing the alert's sentence, `logFile` named for details.
void ShowPythonFailure(spdlog::logger& log, const std::string& reason, const std::filesystem::path& logFile);

}  // namespace ombrel
