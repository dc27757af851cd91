#include "addin/external/python_runtime.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>

#include "addin/external/contained_path.h"
#include "addin/external/external_process_manager.h"
#include "addin/external/program_resolution.h"
#include "addin/external/python_commands.h"
#include "addin/external/python_entry_script.h"
#include "addin/external/python_folder.h"
#include "addin/external/python_resources.h"
#include "addin/external/utf8_path.h"
#include "addin/shell/excel_call.h"
#include "common/platform.h"
#include "common/platform_process.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const WChar* kMissingInterpreterAlert =
    OMBREL_W("Python is not installed or not on PATH.\r\n\r\n")
    OMBREL_W("Please download and install Python from https://www.python.org/downloads/ and make sure that ")
    OMBREL_W("the installer's option 'Add Python to PATH' is selected during installation.");
constexpr const WChar* kCreationAlert =
    OMBREL_W("Creating Python environment and installing dependencies.\r\n\r\n")
    OMBREL_W("Excel will be unresponsive for about 20-30 seconds.");

void Alert(const WChar* text) { TryCallExcel(xlcAlert, text); }

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The package name that the first folder of `venvDir` takes, compared as
// Windows compares names (ASCII letters in either case).
std::optional<std::string> PackagePart(const fs::path& venvDir, const std::vector<std::string>& names) {
  const auto lower = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  const std::string first = lower(PathToUtf8(*venvDir.begin()));
  for (const std::string& name : names) {
    if (lower(name) == first) return name;
  }
  return std::nullopt;
}

enum class OnTimeout { LeaveRunning, Terminate };

struct StepOutcome {
  bool started = false;
  unsigned long error = 0;
  bool signalled = false;
  std::uint32_t exitCode = 0;
};

// Runs one step to its end or its time-out. A step left running reports the
// still-active exit code; a terminated one reports only that it did not end.
StepOutcome Run(const platform::ProcessStart& step, milliseconds timeout, OnTimeout onTimeout) {
  StepOutcome outcome;
  platform::StartedProcess started = platform::StartProcess(step);
  if (!started.process) {
    outcome.error = started.error;
    return outcome;
  }
  outcome.started = true;
  outcome.signalled = platform::WaitForExit(started.process, timeout) == platform::WaitResult::Exited;
  if (!outcome.signalled && onTimeout == OnTimeout::Terminate) {
    platform::Terminate(started.process, 1);
    return outcome;
  }
  outcome.exitCode = platform::ExitCode(started.process).value_or(0);
  return outcome;
}

bool CreateEnvironment(spdlog::logger& log, const fs::path& interpreter, const PythonLayout& layout) {
  log.info("Virtual environment does not exist at {}, creating...", PathToUtf8(layout.venv));
  Alert(kCreationAlert);
  const platform::ProcessStart create{interpreter, VenvCreateCommand(interpreter, layout.venv), layout.pythonDirectory};
  log.info("Creating venv: {}", create.commandLine);
  const StepOutcome created = Run(create, milliseconds(60000), OnTimeout::Terminate);
  if (!created.started) {
    log.error("Failed to create virtual environment: {}", created.error);
    return false;
  }
  if (!created.signalled) {
    log.error("Virtual environment creation timed out or failed");
    return false;
  }
  if (created.exitCode == 0) {
    log.info("Virtual environment created successfully");
    return true;
  }
  log.warn("Virtual environment creation failed with exit code: {}", created.exitCode);

  // An installed virtualenv package may still make it; none is fetched for it.
  const platform::ProcessStart retry{interpreter, VirtualenvCreateCommand(interpreter, layout.venv),
                                     layout.pythonDirectory};
  log.info("Retrying venv creation: {}", retry.commandLine);
  const StepOutcome retried = Run(retry, milliseconds(60000), OnTimeout::LeaveRunning);
  if (!retried.started) {
    log.error("Failed to retry venv creation: {}", retried.error);
    return false;
  }
  if (retried.exitCode != 0) {
    log.error("Virtual environment creation retry failed with exit code: {}", retried.exitCode);
    return false;
  }
  log.info("Virtual environment created successfully with virtualenv");
  return true;
}

bool InstallDependencies(spdlog::logger& log, const PythonLayout& layout) {
  // The installation shows its console window.
  platform::ProcessStart install{layout.venvPython, {}, layout.pythonDirectory, true};
  if (Exists(layout.requirements)) {
    install.commandLine = RequirementsInstallCommand(layout);
    log.info("Installing from requirements.txt: {}", install.commandLine);
  } else if (Exists(layout.pythonDirectory / "pyproject.toml") || Exists(layout.pythonDirectory / "setup.py")) {
    install.commandLine = PackageInstallCommand(layout);
    log.info("Installing ombrel-python: {}", install.commandLine);
  } else {
    log.error("No requirements.txt and no installable package (pyproject.toml or setup.py) in {}; "
              "nothing is installed from the network by name",
              PathToUtf8(layout.pythonDirectory));
    return false;
  }
  const StepOutcome installed = Run(install, milliseconds(300000), OnTimeout::Terminate);
  if (!installed.started) {
    log.error("Failed to install requirements: {}", installed.error);
    return false;
  }
  if (!installed.signalled) {
    log.error("Requirements installation timed out or failed");
    return false;
  }
  if (installed.exitCode != 0) {
    log.error("ombrel-python installation failed with exit code: {}", installed.exitCode);
    return false;
  }
  log.info("ombrel-python installed successfully");
  std::ofstream marker(layout.readyMarker, std::ios::binary | std::ios::trunc);
  marker << "ready\n";
  marker.close();
  if (marker.fail()) {
    log.warn("Failed to write {}; the environment will be rebuilt next time", PathToUtf8(layout.readyMarker));
  }
  return true;
}

bool Bootstrap(spdlog::logger& log, const std::shared_ptr<spdlog::logger>& logger, const PythonConfig& config,
               const std::string& xllName) {
  log.info("InitializePythonRuntime CALLED - venv_dir: {}, spawn_count: {}, python_version: {}, xll_name: {}",
           config.venv_dir, config.spawn_count, config.python_version, xllName);
  const fs::path pythonDirectory = GetPythonDirectory();
  if (pythonDirectory.empty()) {
    log.error("Python directory not initialized (g_python_directory is empty), skipping runtime initialization");
    return false;
  }
  const std::string entrypoint = GetPythonEntrypoint();
  const auto entry = EntryScriptName(entrypoint);
  log.info("Using entrypoint: {} (original: '{}')", entry.value_or(entrypoint), entrypoint);
  if (!entry) {
    log.error("Entrypoint '{}' is not a plain .py file name", entrypoint);
    return false;
  }
  const auto venvDir = ContainedPath(config.venv_dir);
  if (!venvDir) {
    log.error("venv_dir '{}' must be a relative folder inside the Python directory, without '..' or quotes",
              config.venv_dir);
    return false;
  }
  if (const auto taken = PackagePart(*venvDir, GetPythonPackageNames())) {
    log.error("venv_dir '{}' names '{}', which is part of the Python package; choose another folder name",
              config.venv_dir, *taken);
    return false;
  }
  if (xllName.find('"') != std::string::npos) {
    log.error("The add-in's name {} holds a quote", xllName);
    return false;
  }
  const PythonLayout layout = MakePythonLayout(pythonDirectory, *venvDir);
  log.info("Python runtime initialization starting:");
  log.info("  Python directory: {}", PathToUtf8(pythonDirectory));
  log.info("  Entrypoint: {}", *entry);
  log.info("  Venv path: {}", PathToUtf8(layout.venv));
  log.info("  Spawn processes: {}", config.spawn_count);

  // The interpreter.
  log.info("Checking if system Python is installed...");
  const auto interpreter = ResolveProgramOnPath(config.python_version);
  if (!interpreter) {
    log.error("Python not found on system PATH");
    Alert(kMissingInterpreterAlert);
    return false;
  }
  const StepOutcome check = Run({*interpreter, InterpreterCheckCommand(*interpreter), pythonDirectory},
                                milliseconds(5000), OnTimeout::LeaveRunning);
  if (!check.started) {
    log.error("Python not found on system PATH");
    Alert(kMissingInterpreterAlert);
    return false;
  }
  if (check.exitCode != 0) {
    log.error("Python check failed with exit code: {}", check.exitCode);
    Alert(kMissingInterpreterAlert);
    return false;
  }
  log.info("System Python found: {}", PathToUtf8(*interpreter));

  // The environment, ready only with its marker; one instance at a time
  // looks at it and builds it.
  {
    const auto lock = LockPythonFolder(log, pythonDirectory);
    if (!lock) return false;
    const bool ready = IsFolder(layout.venv) && Exists(layout.readyMarker);
    if (ready) {
      log.info("Virtual environment already exists at {}", PathToUtf8(layout.venv));
    } else {
      if (Exists(layout.venv)) {
        log.info("Virtual environment at {} was never finished, rebuilding it", PathToUtf8(layout.venv));
        if (!RemoveFolder(log, layout.venv)) {
          log.error("Failed to remove the unfinished virtual environment");
          return false;
        }
      }
      if (!CreateEnvironment(log, *interpreter, layout)) return false;
      if (!InstallDependencies(log, layout)) return false;
    }
  }

  // The workers.
  fs::path pythonw;
  if (IsFolder(layout.venv)) {
    pythonw = layout.venvPythonw;
    log.info("Using venv Python (no console): {}", PathToUtf8(pythonw));
  } else {
    pythonw = interpreter->parent_path() / Utf8ToPath(std::string("pythonw") + platform::kExecutableSuffix);
    log.info("Using system Python (no console): {}", PathToUtf8(pythonw));
  }
  RuntimeConfig workers;
  workers.command = WorkerCommand(pythonw, *entry, xllName);
  log.info("Constructed command: {}", workers.command);
  workers.working_directory = PathToUtf8(pythonDirectory);
  workers.spawn_count = config.spawn_count;
  workers.process_name = "python";
  log.info("Calling ExternalProcessManager::SpawnProcesses with:");
  log.info("  command: {}", workers.command);
  log.info("  working_directory: {}", workers.working_directory);
  log.info("  spawn_count: {}", workers.spawn_count);
  log.info("  process_name: {}", workers.process_name);
  if (!ExternalProcessManager::SpawnProcesses(logger, workers)) {
    log.error("ExternalProcessManager::SpawnProcesses FAILED");
    return false;
  }
  log.info("Python runtime initialized successfully - processes spawned");
  return true;
}

}  // namespace

bool InitializePythonRuntime(std::shared_ptr<spdlog::logger> logger, const PythonConfig& config,
                             const std::string& xllName) {
  try {
    return Bootstrap(*logger, logger, config, xllName);
  } catch (const std::exception& e) {
    logger->error("Python runtime initialization failed: {}", e.what());
    return false;
  }
}

}  // namespace ombrel
