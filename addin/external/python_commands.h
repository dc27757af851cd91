#pragma once
// The command lines of the Python bootstrap. Paths stand quoted; every step
// of the interpreter runs in its isolated mode (-I); nothing is installed by
// a fixed name from a package index.
#include <filesystem>
#include <string>

namespace ombrel {

// The folders and files of one Python set-up.
struct PythonLayout {
  std::filesystem::path pythonDirectory;  // the extracted package
  std::filesystem::path venv;             // the virtual environment inside it
  std::filesystem::path venvPython;       // venv\Scripts\python.exe
  std::filesystem::path venvPythonw;      // venv\Scripts\pythonw.exe
  std::filesystem::path requirements;     // pythonDirectory\requirements.txt
  std::filesystem::path wheels;           // pythonDirectory\wheels: the dependencies' carried wheels
  std::filesystem::path readyMarker;      // written once the dependencies are installed
  std::filesystem::path setupOutput;      // beside the python folder: what the set-up's steps printed
  std::filesystem::path failedSetup;      // beside the python folder: the record of a failed build
};

// `venvDir` must be a contained relative path (see ContainedPath).
PythonLayout MakePythonLayout(const std::filesystem::path& pythonDirectory, const std::filesystem::path& venvDir);

std::string InterpreterCheckCommand(const std::filesystem::path& interpreter);
std::string VenvCreateCommand(const std::filesystem::path& interpreter, const std::filesystem::path& venv);
std::string VirtualenvCreateCommand(const std::filesystem::path& interpreter, const std::filesystem::path& venv);
// The dependencies of requirements.txt, from a package index or the carried
// wheels, and with `withPackage` the package of the python folder with them.
std::string RequirementsInstallCommand(const PythonLayout& layout, bool withPackage);
// The package of the python folder itself, offline: no index, dependencies
// only from the wheels carried beside it.
std::string PackageInstallCommand(const PythonLayout& layout);
std::string WorkerCommand(const std::filesystem::path& pythonw, const std::string& entryScript,
                          const std::string& xllName);

}  // namespace ombrel
