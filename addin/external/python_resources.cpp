#include "addin/external/python_resources.h"

#include "addin/external/python_entry_script.h"
#include "addin/external/python_package.h"
#include "addin/external/utf8_path.h"
#include "addin/shell/logging_setup.h"

namespace ombrel {

std::filesystem::path g_python_directory;
std::string g_python_entrypoint;
std::vector<std::string> g_python_package_names;
bool g_python_carried = false;

namespace {
using Status = platform::ResourceLookup::Status;
}

bool InitializePythonResources(std::shared_ptr<spdlog::logger> logger, platform::ModuleHandle module) {
  spdlog::logger& log = *logger;
  try {
    PythonResources resources;
    resources.archive = platform::FindRcData(module, "PYTHON_ZIP");
    if (resources.archive.status != Status::NotFound) {
      resources.entrypoint = platform::FindRcData(module, "PYTHON_ENTRYPOINT");
      resources.requirements = platform::FindRcData(module, "PYTHON_REQUIREMENTS");
    }
    return InitializePythonResources(log, resources, platform::ModuleFileName(module),
                                     platform::LocalAppDataFolder());
  } catch (const std::exception& e) {
    log.error("Failed to initialize Python resources: {}", e.what());
    g_python_directory.clear();
    g_python_package_names.clear();
    return false;
  }
}

bool InitializePythonResources(spdlog::logger& log, const PythonResources& resources,
                               const std::optional<std::filesystem::path>& moduleFile,
                               const std::optional<std::filesystem::path>& localAppData) {
  g_python_directory.clear();
  g_python_entrypoint.clear();
  g_python_package_names.clear();
  g_python_carried = resources.archive.status != Status::NotFound;
  if (resources.archive.status == Status::NotFound) {
    log.debug("No Python resources found in XLL");
    return true;
  }
  log.info("Found embedded Python resources");
  if (resources.archive.status != Status::Found) {
    log.error("Failed to lock Python zip resource");
    return false;
  }
  log.info("Python zip resource size: {} bytes", resources.archive.data.size());

  if (resources.entrypoint.status == Status::NotFound) {
    log.error("Python zip found but entrypoint resource missing");
    return false;
  }
  if (resources.entrypoint.status != Status::Found) {
    log.error("Failed to load Python entrypoint resource");
    return false;
  }
  const auto& entryBytes = resources.entrypoint.data;
  g_python_entrypoint =
      TrimEntryPoint(std::string_view(reinterpret_cast<const char*>(entryBytes.data()), entryBytes.size()));
  log.info("Python entrypoint: {}", g_python_entrypoint);
  if (!EntryScriptName(g_python_entrypoint)) {
    log.error("Python entrypoint '{}' is not a plain .py file name", g_python_entrypoint);
    return false;
  }

  if (!moduleFile) {
    log.error("Failed to get the add-in's file name");
    return false;
  }
  if (!localAppData) {
    log.error("Failed to get LocalAppData path");
    return false;
  }
  const std::filesystem::path pythonDirectory = *localAppData / "ombrel" / AddinStem(*moduleFile) / "python";

  PythonPackage package;
  package.archive = resources.archive.data;
  if (resources.requirements.status == Status::Found) package.requirements = resources.requirements.data;
  const PackageInstall outcome = InstallPythonPackage(log, package, pythonDirectory);
  if (outcome == PackageInstall::Failed) return false;
  g_python_directory = pythonDirectory;
  g_python_package_names = PackageTopLevelNames(package);
  if (outcome == PackageInstall::Extracted) log.info("Python resources initialized successfully");
  return true;
}

std::filesystem::path GetPythonDirectory() { return g_python_directory; }

std::string GetPythonEntrypoint() { return g_python_entrypoint; }

std::vector<std::string> GetPythonPackageNames() { return g_python_package_names; }

bool PythonPackageCarried() { return g_python_carried; }

}  // namespace ombrel
