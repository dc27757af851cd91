/*
 * Turns the worker's function list into JSON text and puts such text on disk. The two steps are
 * separate: DefinitionsJson touches no file, and WriteDefinitionsFile writes whatever text it is
 * given.
 */
#include "test_support/worker/definitions_file.h"

#include <fstream>
#include <system_error>

#include "nlohmann/json.hpp"

namespace ombrel::worker {

std::string DefinitionsJson(const std::vector<FunctionInfo>& functions, const std::string& processName) {
  nlohmann::json list = nlohmann::json::array();
  for (const FunctionInfo& f : functions) {
    nlohmann::json entry = {{"config_name", f.name},
                            {"execution_type", "external"},
                            {"description", f.description},
                            {"category", "ombrel test worker"}};
    if (!processName.empty()) entry["process_name"] = processName;
    nlohmann::json parameters = nlohmann::json::array();
    // The inner braces form one key and value, so each parameter becomes an object such as
    // {"name": "x"}.
    for (const std::string& p : f.parameters) parameters.push_back({{"name", p}});
    entry["parameters"] = std::move(parameters);
    list.push_back(std::move(entry));
  }
  // Names and descriptions must be valid UTF-8, since dump throws on anything else.
  return nlohmann::json{{"functions", std::move(list)}}.dump(2) + "\n";
}

bool WriteDefinitionsFile(const std::filesystem::path& path, const std::string& json, std::string* whyNot) {
  // The temporary name does not end in ".json", so a loader passes over it.
  std::filesystem::path temporary = path;
  // "defs.json" becomes "defs.json.tmp" in the same directory, so the rename need not cross
  // volumes.
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << json;
    // Closed before the test, because buffered data may fail only when it is flushed.
    out.close();
    if (!out) {
      if (whyNot) *whyNot = "cannot write " + temporary.string();
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    // The message is built before the cleanup, because remove overwrites ec.
    if (whyNot) *whyNot = "cannot rename " + temporary.string() + ": " + ec.message();
    std::filesystem::remove(temporary, ec);
    return false;
  }
  return true;
}

}  // namespace ombrel::worker
