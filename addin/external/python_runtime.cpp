#include "addin/external/python_runtime.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "addin/external/contained_path.h"
#include "addin/external/external_process_manager.h"
#include "addin/external/program_resolution.h"
#include "addin/external/python_commands.h"
#include "addin/external/python_entry_script.h"
#include "addin/external/python_folder.h"
#include "addin/external/python_package.h"
#include "addin/external/python_resources.h"
#include "addin/external/python_setup_failure.h"
#include "addin/external/python_step.h"
#include "addin/external/python_versions.h"
#include "addin/external/utf8_path.h"
#include "addin/shell/excel_call.h"
#include "common/ascii_case.h"
#include "common/platform.h"
#include "common/platform_process.h"
#include "common/text_conversion.h"
#include "fmt/format.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Shown for three failures alike: no program found on PATH, a program that would not start, and
// one whose check gave a nonzero exit code. The log tells them apart.
constexpr const WChar* kMissingInterpreterAlert =
    OMBREL_W("Python is not installed or not on PATH.\r\n\r\n")
    OMBREL_W("Please download and install Python from https://www.python.org/downloads/ and make sure that ")
    OMBREL_W("the installer's option 'Add Python to PATH' is selected during installation.");
// Must appear before the first step, because Run then blocks the caller. The time limits are far
// above the estimate in the text: a first attempt failing just before 60 s, a retry of 60 s and an
// installation of 300 s add up to 420 s.
constexpr const WChar* kCreationAlert =
    OMBREL_W("Creating Python environment and installing dependencies.\r\n\r\n")
    OMBREL_W("Excel will be unresponsive for about 20-30 seconds.");

void Alert(const WString& text) { TryCallExcel(xlcAlert, text); }

// The error_code overload answers false instead of throwing, so a path that cannot be examined
// counts as absent. For the ready marker that means a rebuild.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// False for a plain file too, so a file that bears the environment's name is never taken for an
// environment.
bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string ReadSmallFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The package name that the first folder of `venvDir` takes, compared as
// Windows compares names: ASCII letters in either case, and a short (8.3)
// name of an entry as that entry.
std::optional<std::string> PackagePart(const fs::path& pythonDirectory, const fs::path& venvDir,
                                       const std::vector<std::string>& names) {
  const fs::path first = *venvDir.begin();
  std::vector<std::string> candidates{AsciiLower(PathToUtf8(first))};
  const fs::path resolved = platform::LongPathName(pythonDirectory / first);
  if (resolved.has_filename()) candidates.push_back(AsciiLower(PathToUtf8(resolved.filename())));
  for (const std::string& name : names) {
    for (const std::string& candidate : candidates) {
      if (AsciiLower(name) == candidate) return name;
    }
  }
  return std::nullopt;
}

// The dependency wheels carried in the python folder.
std::vector<std::string> CarriedWheels(const fs::path& wheels) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(wheels, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(PathToUtf8(it->path().filename()));
  }
  return names;
}

// The first line of a program's output, for a log line.
std::string FirstLine(const std::string& output) {
  std::string line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// How a set-up ended, for the caller's one alert.
struct Outcome {
  bool ok = false;
  std::string reason;    // a short sentence's end, for the alert
  bool quiet = false;    // a failure that needs no alert: one was shown, or there is nothing to tell
  fs::path interpreter;  // once found
};

Outcome Failed(std::string reason) { return Outcome{false, std::move(reason), false}; }

Outcome Quiet() { return Outcome{false, {}, true}; }

std::optional<std::string> CreateEnvironment(spdlog::logger& log, const fs::path& interpreter,
                                             const PythonLayout& layout, const fs::path& output) {
  log.info("Virtual environment does not exist at {}, creating...", PathToUtf8(layout.venv));
  Alert(kCreationAlert);
  const platform::ProcessStart create{interpreter, VenvCreateCommand(interpreter, layout.venv), layout.pythonDirectory,
                                      output};
  log.info("Creating venv: {}", create.commandLine);
  const StepOutcome created = RunStep(create, milliseconds(60000), OnTimeout::Terminate);
  if (!created.started) {
    log.error("Failed to create virtual environment: {}", created.error);
    return "the virtual environment could not be created";
  }
  if (!created.signalled) {
    log.error("Virtual environment creation timed out or failed");
    LogStepOutput(log, "the venv module", created);
    return "the creation of the virtual environment did not end within 60 seconds";
  }
  if (created.exitCode == 0) {
    log.info("Virtual environment created successfully");
    return std::nullopt;
  }
  log.warn("Virtual environment creation failed with exit code: {}", created.exitCode);
  LogStepOutput(log, "the venv module", created);

  // An installed virtualenv package may still make it; none is fetched for it.
  const platform::ProcessStart retry{interpreter, VirtualenvCreateCommand(interpreter, layout.venv),
                                     layout.pythonDirectory, output};
  log.info("Retrying venv creation: {}", retry.commandLine);
  const StepOutcome retried = RunStep(retry, milliseconds(60000), OnTimeout::LeaveRunning);
  if (!retried.started) {
    log.error("Failed to retry venv creation: {}", retried.error);
    return "the virtual environment could not be created";
  }
  if (retried.exitCode != 0) {
    log.error("Virtual environment creation retry failed with exit code: {}", retried.exitCode);
    LogStepOutput(log, "the virtualenv module", retried);
    return "the virtual environment could not be created (venv and virtualenv failed)";
  }
  log.info("Virtual environment created successfully with virtualenv");
  return std::nullopt;
}

std::optional<std::string> InstallDependencies(spdlog::logger& log, const PythonLayout& layout,
                                               const fs::path& output) {
  platform::ProcessStart install{layout.venvPython, {}, layout.pythonDirectory, output};
  const bool project = Exists(layout.pythonDirectory / "pyproject.toml") || Exists(layout.pythonDirectory / "setup.py");
  if (Exists(layout.requirements)) {
    install.commandLine = RequirementsInstallCommand(layout, project);
    log.info("Installing from requirements.txt: {}", install.commandLine);
  } else if (project) {
    install.commandLine = PackageInstallCommand(layout);
    log.info("Installing ombrel-python: {}", install.commandLine);
  } else {
    log.error("No requirements.txt and no installable package (pyproject.toml or setup.py) in {}; "
              "nothing is installed from the network by name",
              PathToUtf8(layout.pythonDirectory));
    return "the package holds nothing to install";
  }
  const StepOutcome installed = RunStep(install, milliseconds(300000), OnTimeout::Terminate);
  if (!installed.started) {
    log.error("Failed to install requirements: {}", installed.error);
    return "pip could not be started in the virtual environment";
  }
  if (!installed.signalled) {
    log.error("Requirements installation timed out or failed");
    LogStepOutput(log, "pip", installed);
    return "the installation of its packages did not end within 5 minutes";
  }
  if (installed.exitCode != 0) {
    log.error("ombrel-python installation failed with exit code: {}", installed.exitCode);
    LogStepOutput(log, "pip", installed);
    return "pip could not install its packages";
  }
  log.info("ombrel-python installed successfully");
  std::ofstream marker(layout.readyMarker, std::ios::binary | std::ios::trunc);
  marker << "ready\n";
  marker.close();
  if (marker.fail()) {
    log.warn("Failed to write {}; the environment will be rebuilt next time", PathToUtf8(layout.readyMarker));
  }
  return std::nullopt;
}

// Checks the interpreter, then builds the environment unless it is ready or
// a build with the same inputs failed before. Runs under the python folder's lock.
Outcome PrepareEnvironment(spdlog::logger& log, const PythonConfig& config, const PythonLayout& layout) {
  log.info("Checking if system Python is installed...");
  const auto interpreter = ResolveProgramOnPath(config.python_version);
  if (!interpreter) {
    log.error("Python not found on system PATH");
    Alert(kMissingInterpreterAlert);
    return Quiet();
  }
  // Each set-up's output starts afresh; without the file the steps print nowhere.
  fs::path output = layout.setupOutput;
  {
    std::ofstream fresh(output, std::ios::binary | std::ios::trunc);
    if (!fresh) {
      log.warn("Failed to create {}; the set-up's output is not kept", PathToUtf8(output));
      output.clear();
    }
  }
  const StepOutcome check = RunStep({*interpreter, InterpreterCheckCommand(*interpreter), layout.pythonDirectory,
                                     output},
                                    milliseconds(5000), OnTimeout::LeaveRunning);
  if (!check.started) {
    log.error("Python not found on system PATH");
    Alert(kMissingInterpreterAlert);
    return Quiet();
  }
  if (check.exitCode != 0) {
    log.error("Python check failed with exit code: {}", check.exitCode);
    LogStepOutput(log, PathToUtf8(*interpreter) + " --version", check);
    Alert(kMissingInterpreterAlert);
    return Quiet();
  }
  log.info("System Python found: {}", PathToUtf8(*interpreter));

  // The version, against the versions that the carried wheels serve.
  const ServedPythons served = ServedPythons::FromWheels(CarriedWheels(layout.wheels));
  const auto version = ParsePythonVersion(check.output);
  log.info("Python version: {}; the carried wheels serve {}",
           version ? version->text : "unknown (" + FirstLine(check.output) + ")", served.Describe());
  if (version && !served.Serves(*version)) {
    log.error("Python {} is outside the versions that the carried wheels serve ({}): nothing is built; "
              "install one of those, or name it as python_version in runtime.json",
              version->text, served.Describe());
    return Failed(fmt::format("Python {} ({}) cannot install its packages, which serve {} only", version->text,
                              PathToUtf8(*interpreter), served.Describe()));
  }
  if (!version && served.Limited()) {
    log.warn("Could not tell the Python version from '{}'; going on", FirstLine(check.output));
  }

  if (IsFolder(layout.venv) && Exists(layout.readyMarker)) {
    log.info("Virtual environment already exists at {}", PathToUtf8(layout.venv));
    ForgetSetupFailure(layout.failedSetup);
    return Outcome{true, {}, false, *interpreter};
  }
  const PythonSetupInputs inputs{PathToUtf8(*interpreter), version ? version->text : FirstLine(check.output),
                                 ReadSmallFile(layout.pythonDirectory / kPackageMarker), config.venv_dir};
  if (const auto reason = RememberedSetupFailure(layout.failedSetup, inputs)) {
    log.error("The Python environment was not built: an earlier build with this interpreter and package failed "
              "({}); it is tried again when either changes, or once {} is deleted",
              *reason, PathToUtf8(layout.failedSetup));
    return Failed(*reason + ", in an earlier open; it is tried again when Python or the add-in changes, or once " +
                  PathToUtf8(layout.failedSetup) + " is deleted");
  }
  if (Exists(layout.venv)) {
    log.info("Virtual environment at {} was never finished, rebuilding it", PathToUtf8(layout.venv));
    if (!RemoveFolder(log, layout.venv)) {
      log.error("Failed to remove the unfinished virtual environment");
      return Failed("an unfinished virtual environment could not be removed");
    }
  }
  auto failure = CreateEnvironment(log, *interpreter, layout, output);
  if (!failure) failure = InstallDependencies(log, layout, output);
  if (!failure) {
    ForgetSetupFailure(layout.failedSetup);
    return Outcome{true, {}, false, *interpreter};
  }
  // What was made is of no use; the record keeps later opens with the same
  // inputs from building (and blocking Excel) again to fail the same way.
  if (Exists(layout.venv) && RemoveFolder(log, layout.venv)) {
    log.info("Removed the unfinished virtual environment {}", PathToUtf8(layout.venv));
  }
  if (!RememberSetupFailure(layout.failedSetup, inputs, *failure)) {
    log.warn("Failed to write {}", PathToUtf8(layout.failedSetup));
  }
  if (!output.empty()) log.info("The set-up's whole output is in {}", PathToUtf8(output));
  return Failed(*failure);
}

Outcome Bootstrap(spdlog::logger& log, const std::shared_ptr<spdlog::logger>& logger, const PythonConfig& config,
                  const std::string& xllName) {
  log.info("InitializePythonRuntime CALLED - venv_dir: {}, spawn_count: {}, python_version: {}, xll_name: {}",
           config.venv_dir, config.spawn_count, config.python_version, xllName);
  const fs::path pythonDirectory = GetPythonDirectory();
  if (pythonDirectory.empty()) {
    log.error("Python directory not initialized (g_python_directory is empty), skipping runtime initialization");
    return Quiet();  // no package: nothing to tell the user
  }
  const std::string entrypoint = GetPythonEntrypoint();
  const auto entry = EntryScriptName(entrypoint);
  log.info("Using entrypoint: {} (original: '{}')", entry.value_or(entrypoint), entrypoint);
  if (!entry) {
    log.error("Entrypoint '{}' is not a plain .py file name", entrypoint);
    return Failed("its entry script '" + entrypoint + "' is not a plain .py file name");
  }
  const auto venvDir = ContainedPath(config.venv_dir);
  if (!venvDir) {
    log.error("venv_dir '{}' must be a relative folder inside the Python directory, without '..' or quotes",
              config.venv_dir);
    return Failed("runtime.json's venv_dir '" + config.venv_dir + "' is refused");
  }
  if (const auto taken = PackagePart(pythonDirectory, *venvDir, GetPythonPackageNames())) {
    log.error("venv_dir '{}' names '{}', which is part of the Python package; choose another folder name",
              config.venv_dir, *taken);
    return Failed("runtime.json's venv_dir '" + config.venv_dir + "' names part of the package");
  }
  if (xllName.find('"') != std::string::npos) {
    log.error("The add-in's name {} holds a quote", xllName);
    return Failed("the add-in's name holds a quote");
  }
  const PythonLayout layout = MakePythonLayout(pythonDirectory, *venvDir);
  log.info("Python runtime initialization starting:");
  log.info("  Python directory: {}", PathToUtf8(pythonDirectory));
  log.info("  Entrypoint: {}", *entry);
  log.info("  Venv path: {}", PathToUtf8(layout.venv));
  log.info("  Spawn processes: {}", config.spawn_count);

  // One instance at a time checks the interpreter and looks at the
  // environment, and builds it.
  fs::path interpreter;
  {
    const auto lock = LockPythonFolder(log, pythonDirectory);
    if (!lock) {
      return Failed("the lock file " + PathToUtf8(PythonFolderLockFile(pythonDirectory)) + " could not be had");
    }
    Outcome prepared = PrepareEnvironment(log, config, layout);
    if (!prepared.ok) return prepared;
    interpreter = prepared.interpreter;
  }

  // The workers.
  fs::path pythonw;
  if (IsFolder(layout.venv)) {
    pythonw = layout.venvPythonw;
    log.info("Using venv Python (no console): {}", PathToUtf8(pythonw));
  } else {
    pythonw = interpreter.parent_path() / Utf8ToPath(std::string("pythonw") + platform::kExecutableSuffix);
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
    return Failed("its worker processes could not be started");
  }
  log.info("Python runtime initialized successfully - processes spawned");
  return Outcome{true, {}, false};
}

}  // namespace

bool InitializePythonRuntime(std::shared_ptr<spdlog::logger> logger, const PythonConfig& config,
                             const std::string& xllName) {
  Outcome outcome;
  try {
    outcome = Bootstrap(*logger, logger, config, xllName);
  } catch (const std::exception& e) {
    logger->error("Python runtime initialization failed: {}", e.what());
    outcome = Failed(e.what());
  }
  if (!outcome.ok && !outcome.quiet) {
    ShowPythonFailure(*logger, outcome.reason, GetPythonDirectory().parent_path() / "ombrel.log");
  }
  return outcome.ok;
}

void ShowPythonFailure(spdlog::logger& log, const std::string& reason, const fs::path& logFile) {
  log.error("Python functions are not available: {}", reason);
  Alert(Utf8ToWide("The Python functions of this add-in could not be set up: " + reason + ".\r\n\r\nDetails are in " +
                   PathToUtf8(logFile) + "."));
}

}  // namespace ombrel
