#include "addin/external/python_commands.h"

#include "addin/external/program_resolution.h"
#include "addin/external/utf8_path.h"

namespace ombrel {
namespace {
std::string Q(const std::filesystem::path& path) { return Quoted(PathToUtf8(path)); }
}  // namespace

PythonLayout MakePythonLayout(const std::filesystem::path& pythonDirectory, const std::filesystem::path& venvDir) {
  PythonLayout layout;
  layout.pythonDirectory = pythonDirectory;
  layout.venv = pythonDirectory / venvDir;
  layout.venvPython = layout.venv / "Scripts" / "python.exe";
  layout.venvPythonw = layout.venv / "Scripts" / "pythonw.exe";
  layout.requirements = pythonDirectory / "requirements.txt";
  layout.wheels = pythonDirectory / "wheels";
  layout.readyMarker = layout.venv / ".ombrel-ready";
  layout.setupOutput = pythonDirectory.parent_path() / "python_setup.log";
  layout.failedSetup = pythonDirectory.parent_path() / "python_setup.failed";
  return layout;
}

std::string InterpreterCheckCommand(const std::filesystem::path& interpreter) {
  return Q(interpreter) + " -I --version";
}

std::string VenvCreateCommand(const std::filesystem::path& interpreter, const std::filesystem::path& venv) {
  return Q(interpreter) + " -I -m venv " + Q(venv);
}

std::string VirtualenvCreateCommand(const std::filesystem::path& interpreter, const std::filesystem::path& venv) {
  return Q(interpreter) + " -I -m virtualenv " + Q(venv);
}

std::string RequirementsInstallCommand(const PythonLayout& layout, bool withPackage) {
  std::string command = Q(layout.venvPython) + " -I -m pip install -r " + Q(layout.requirements);
  if (withPackage) {
    command += " --find-links " + Q(layout.wheels) + " --no-build-isolation " + Q(layout.pythonDirectory);
  }
  return command;
}

std::string PackageInstallCommand(const PythonLayout& layout) {
  return Q(layout.venvPython) + " -I -m pip install --no-index --find-links " + Q(layout.wheels) +
         " --no-build-isolation " + Q(layout.pythonDirectory);
}

std::string WorkerCommand(const std::filesystem::path& pythonw, const std::string& entryScript,
                          const std::string& xllName) {
  return Q(pythonw) + " -m ombrel " + Quoted(entryScript) + " --xll-name " + Quoted(xllName) + " --reload";
}

}  // namespace ombrel
