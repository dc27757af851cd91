#pragma once
// The Python worker package an add-in may carry as the resources
// "PYTHON_ZIP", "PYTHON_ENTRYPOINT" and "PYTHON_REQUIREMENTS": put into
// <local app data>\ombrel\<add-in stem>\python at open.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/platform.h"
#include "spdlog/logger.h"

namespace ombrel {

// The python folder once its package is in place; empty otherwise (no
// package, or this open's extraction failed).
extern std::filesystem::path g_python_directory;
// The carried entry-point text, trimmed.
extern std::string g_python_entrypoint;
// The names at the top of the python folder that its package holds (see
// PackageTopLevelNames); set with g_python_directory.
extern std::vector<std::string> g_python_package_names;

// Whether the module carries a package, put in place or not.
extern bool g_python_carried;

// True when the module carries no package or its package is in place.
bool InitializePythonResources(std::shared_ptr<spdlog::logger> logger, platform::ModuleHandle module);

struct PythonResources {
  platform::ResourceLookup archive;
  platform::ResourceLookup entrypoint;
  platform::ResourceLookup requirements;
};
// The same with the resources, the module's file and the local application
// data folder at hand.
bool InitializePythonResources(spdlog::logger& log, const PythonResources& resources,
                               const std::optional<std::filesystem::path>& moduleFile,
                               const std::optional<std::filesystem::path>& localAppData);

std::filesystem::path GetPythonDirectory();
std::string GetPythonEntrypoint();
std::vector<std::string> GetPythonPackageNames();
bool PythonPackageCarried();

}  // namespace ombrel
