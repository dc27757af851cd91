#include "addin/external/external_definitions.h"

#include <exception>
#include <fstream>
#include <system_error>
#include <vector>

#include "addin/external/external_stub_registry.h"
#include "addin/external/utf8_path.h"
#include "addin/shell/addin_limits.h"
#include "addin/shell/excel_registration.h"
#include "addin/shell/logging_setup.h"
#include "addin/shell/stub_family.h"
#include "common/text_conversion.h"
#include "nlohmann/json.hpp"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The first letter is the result and the other eight are the stub's arguments. Q stands for an
// XLOPER12 passed as a value, so Excel resolves cell references before the stub sees them.
constexpr const WChar* kExternalTypeText = OMBREL_W("QQQQQQQQQ");

void LogPoolFull(spdlog::logger& log) {
  log.error("Exceeded maximum number of external function stubs ({})", kStubsPerFamily);
}

// Only a missing key gets the fallback. A key that is present but null throws as well, and the
// catch in LoadExternalFunctionFile's loop then skips that element.
std::string Text(const json& object, const char* key, const char* fallback) {
  const auto it = object.find(key);
  return it == object.end() ? std::string(fallback) : it->get<std::string>();  // a wrong type throws
}

// `text` cut to what one registration argument holds, without splitting a
// surrogate pair; the warning names the function and the key.
WString RegistrationText(WString text, const std::string& function, const char* what, spdlog::logger& log) {
  if (text.size() <= kMaxRegistrationText) return text;
  log.warn("Function {}: {} has {} characters, cut to {}", function, what, text.size(), kMaxRegistrationText);
  size_t n = kMaxRegistrationText;
  // If the last unit kept is a high surrogate, its partner lies just past the cut. Dropping it too
  // leaves one unit less than the limit but no half character.
  if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  text.resize(n);
  return text;
}

// The texts of one element, still in UTF-8; they become wide text only when the function is
// registered.
struct Definition {
  std::string name;
  std::string description;
  std::string category;
  std::string process;
  std::vector<std::string> parameters;
};

// The element's keys; nothing, with a warning, when it cannot be registered.
std::optional<Definition> ReadDefinition(const json& element, spdlog::logger& log) {
  Definition d;
  d.name = Text(element, "config_name", "");
  if (d.name.empty()) {
    log.warn("Skipping function with empty name");
    return std::nullopt;
  }
  // BuildExternalRequest joins its header fields with '|', so a function named "a|b" would read as
  // function "a" with topic "b".
  if (d.name.find('|') != std::string::npos) {
    log.warn("Skipping function {}: a name may not hold '|'", d.name);
    return std::nullopt;
  }
  d.description = Text(element, "description", "");
  d.category = Text(element, "category", "External Functions");
  d.process = Text(element, "process_name", "");
  const auto parameters = element.find("parameters");
  // A missing "parameters", or one that is not an array, means no argument names; the function is
  // registered all the same.
  if (parameters != element.end() && parameters->is_array()) {
    for (const json& parameter : *parameters) d.parameters.push_back(Text(parameter, "name", "arg"));
  }
  return d;
}

}  // namespace

std::string MakeExternalStubName(std::int32_t number) {
  const char* name = StubName(StubFamily::External, number);
  return name != nullptr ? name : std::string();
}

int LoadExternalFunctionFile(const fs::path& file, std::int32_t& nextStub, const ExcelResult& xllName) {
  const auto log = ShellLogger();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    log->error("Failed to open JSON file: {}", PathToUtf8(file));
    return 0;
  }
  json root;
  try {
    in >> root;  // the first complete value; what follows is not read
  } catch (const json::exception& e) {
    log->error("Failed to parse JSON file {}: {}", PathToUtf8(file), e.what());
    return 0;
  }
  const auto functions = root.is_object() ? root.find("functions") : root.end();
  if (!root.is_object() || functions == root.end() || !functions->is_array()) {
    log->warn("JSON file {} does not contain 'functions' array, skipping", PathToUtf8(file));
    return 0;
  }
  log->info("Processing functions from: {}", PathToUtf8(file.filename()));

  int registered = 0;
  size_t index = 0;
  for (const json& element : *functions) {
    ++index;
    try {
      if (!element.is_object()) throw std::runtime_error("not an object");
      if (Text(element, "execution_type", "sync") != "external") continue;
      if (nextStub > kStubsPerFamily) {
        LogPoolFull(*log);
        break;
      }
      const std::optional<Definition> d = ReadDefinition(element, *log);
      if (!d) continue;
      const WString name = Utf8ToWide(d->name);
      size_t used = d->parameters.size();
      if (used > static_cast<size_t>(kStubArguments)) {
        log->warn("Function {} has {} parameters, limiting to {}", d->name, used, kStubArguments);
        used = kStubArguments;
      }
      WString argumentText;
      for (size_t i = 0; i < used; ++i) {
        if (i > 0) argumentText += OMBREL_W(',');
        argumentText += Utf8ToWide(d->parameters[i]);
      }
      const std::string stub = MakeExternalStubName(nextStub);
      ExternalStubRegistry::Instance().Register(stub, name, Utf8ToWide(d->process));
      const ExcelResult result =
          TryCallExcel(xlfRegister, xllName, Utf8ToWide(stub), kExternalTypeText,
                       RegistrationText(name, d->name, "the name", *log),
                       RegistrationText(argumentText, d->name, "the argument text", *log), OMBREL_W("1"),
                       RegistrationText(Utf8ToWide(d->category), d->name, "the category", *log), OMBREL_W(""),
                       OMBREL_W(""), RegistrationText(Utf8ToWide(d->description), d->name, "the description", *log),
                       OMBREL_W(""));
      if (!RegistrationAccepted(result)) {
        log->error("Failed to register external function: {} ({})", d->name, DescribeResult(result));
        continue;  // the next function takes the same stub
      }
      log->info("Registered external function: {}", d->name);
      ++registered;
      ++nextStub;
    } catch (const std::exception& e) {
      log->warn("Skipping element {} of 'functions' in {}: {}", index, PathToUtf8(file), e.what());
    }
  }
  return registered;
}

bool LoadExternalFunctions(const fs::path& xrpcDirectory, const ExcelResult& xllName,
                           const std::set<fs::path>& passOver) {
  const auto log = ShellLogger();
  std::error_code ec;
  const fs::file_status status = fs::status(xrpcDirectory, ec);
  if (!fs::exists(status)) {
    log->info("External functions directory does not exist: {}", PathToUtf8(xrpcDirectory));
    return false;
  }
  if (!fs::is_directory(status)) {
    log->error("Path is not a directory: {}", PathToUtf8(xrpcDirectory));
    return false;
  }
  if (!xllName.IsText()) {
    log->error("Failed to get XLL name for registration");
    return false;
  }
  std::int32_t nextStub = 1;
  int files = 0;
  int registered = 0;
  try {
    for (fs::directory_iterator it(xrpcDirectory), end; it != end; ++it) {
      const fs::path& path = it->path();
      // The extension is the text from the last "." on; a name whose only dot
      // leads (".json") has none.
      if (!it->is_regular_file() || path.extension() != ".json" || passOver.count(path.filename()) > 0) continue;
      ++files;
      try {
        registered += LoadExternalFunctionFile(path, nextStub, xllName);
      } catch (const std::exception& e) {
        log->error("Failed to load JSON file {}: {}", PathToUtf8(path), e.what());
      }
      if (nextStub > kStubsPerFamily) {
        LogPoolFull(*log);
        break;
      }
    }
  } catch (const fs::filesystem_error& e) {
    log->error("Error iterating directory {}: {}", PathToUtf8(xrpcDirectory), e.what());
    return false;
  }
  log->info("Processed {} JSON files, registered {} external functions total", files, registered);
  return registered > 0;
}

}  // namespace ombrel
