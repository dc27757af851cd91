#pragma once
// The record of a failed build of the Python environment, so that an open
// that would fail the same way does not build again. It holds what the build
// depended on (the interpreter, its version, the package, the venv folder)
// and why it failed; a record made for other inputs does not count.
#include <filesystem>
#include <optional>
#include <string>

namespace ombrel {

struct PythonSetupInputs {
  std::string interpreter;  // the interpreter's path
  std::string version;      // as it printed it
  std::string package;      // the package's fingerprint
  std::string venvDir;      // as runtime.json gives it
};

// Why the build failed, when `file` records a failure for these inputs.
std::optional<std::string> RememberedSetupFailure(const std::filesystem::path& file, const PythonSetupInputs& inputs);

// Records a failure; false when the file could not be written.
bool RememberSetupFailure(const std::filesystem::path& file, const PythonSetupInputs& inputs,
                          const std::string& reason);

void ForgetSetupFailure(const std::filesystem::path& file);

}  // namespace ombrel
