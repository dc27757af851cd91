#include "addin/external/python_setup_failure.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace ombrel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReason = "reason: ";

// One line each; a line feed inside a value would end it early, so it is
// kept out (the fingerprint ends in one).
std::string Field(const char* name, std::string value) {
  for (char& c : value) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(name) + ": " + value + "\n";
}

std::string Key(const PythonSetupInputs& inputs) {
  return Field("interpreter", inputs.interpreter) + Field("version", inputs.version) +
         Field("package", inputs.package) + Field("venv_dir", inputs.venvDir);
}

}  // namespace

std::optional<std::string> RememberedSetupFailure(const fs::path& file, const PythonSetupInputs& inputs) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string key = Key(inputs);
  if (!text.starts_with(key) || text.compare(key.size(), std::string(kReason).size(), kReason) != 0) {
    return std::nullopt;
  }
  std::string reason = text.substr(key.size() + std::string(kReason).size());
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return reason;
}

bool RememberSetupFailure(const fs::path& file, const PythonSetupInputs& inputs, const std::string& reason) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << Key(inputs) << Field("reason", reason);
  out.close();
  return !out.fail();
}

void ForgetSetupFailure(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace ombrel
