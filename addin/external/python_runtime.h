#pragma once
// The Python bootstrap: checks the user's interpreter, makes the virtual
// environment in the python folder once (ready only with its marker, written
// after the dependencies were installed), and starts the workers from it.
#include <memory>
#include <string>

#include "addin/external/runtime_config.h"
#include "spdlog/logger.h"

namespace ombrel {

// True only when the workers were started. Reads g_python_directory and
// g_python_entrypoint; `xllName` is the add-in's file stem.
bool InitializePythonRuntime(std::shared_ptr<spdlog::logger> logger, const PythonConfig& config,
                             const std::string& xllName);

}  // namespace ombrel
