/*
 * Reads the JSON that describes a script's functions, in two independent ways:
 * CollectMetadataEntries lists the declared names, and ApplyScriptMetadata parses the text again
 * to fill in the config of one function. Missing or mistyped optional parts are skipped in both.
 * Malformed JSON is thrown to the caller by the first and logged by the second.
 */
#include "addin/luau/script_metadata.h"

#include "addin/luau/lua_execution_logger.h"
#include "nlohmann/json.hpp"

namespace ombrel {
namespace {

using nlohmann::json;

json ParseStrict(const std::string& text) {
  return json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

// The result points into `document`, which must outlive it; the same holds for the text that
// TextField returns.
const json* FunctionsArray(const json& document) {
  if (!document.is_object()) return nullptr;
  const auto it = document.find("functions");
  if (it == document.end() || !it->is_array()) return nullptr;
  return &*it;
}

// The text under `key`, or null when absent or not text.
const std::string* TextField(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::vector<MetadataEntry> CollectMetadataEntries(const std::string& metadata) {
  const json document = ParseStrict(metadata);
  std::vector<MetadataEntry> entries;
  const json* functions = FunctionsArray(document);
  if (functions == nullptr) return entries;
  // One copy of the text serves all entries: a script with 50 functions holds it once, not 50
  // times.
  auto shared = std::make_shared<const std::string>(metadata);
  for (const json& element : *functions) {
    if (!element.is_object()) continue;
    if (const std::string* name = TextField(element, "config_name")) entries.push_back({*name, shared});
  }
  return entries;
}

void ApplyScriptMetadata(const std::string& metadata, const std::string& functionName, FunctionConfig& config) {
  if (metadata.empty()) return;
  try {
    // Cuts the text at its first zero byte, which the parser would refuse; without one, find gives
    // npos and the whole text is kept.
    const json document = ParseStrict(metadata.substr(0, metadata.find('\0')));
    const json* functions = FunctionsArray(document);
    if (functions == nullptr) return;
    const json* match = nullptr;
    for (const json& element : *functions) {
      if (!element.is_object() || !element.contains("config_name")) continue;
      // A name that is not text raises the library's type error, as reading it as text does.
      if (element.at("config_name").get<std::string>() == functionName) {
        // The first match wins, and later elements with the same name are not looked at.
        match = &element;
        break;
      }
    }
    if (match == nullptr) return;
    // Set before the parameters are examined, so a function without a parameter array still gets
    // its execution type.
    if (const std::string* type = TextField(*match, "execution_type")) config.execution_type = *type;
    const auto parameters = match->find("parameters");
    if (parameters == match->end() || !parameters->is_array()) return;
    for (const json& element : *parameters) {
      if (!element.is_object()) continue;
      FunctionParameter parameter;
      if (const std::string* name = TextField(element, "name")) parameter.name = *name;
      if (const std::string* type = TextField(element, "type")) parameter.type = *type;
      if (const std::string* description = TextField(element, "description")) parameter.description = *description;
      // A parameter without a name is dropped and those after it move up: a, unnamed, b gives a,
      // b.
      if (!parameter.name.empty()) config.parameters.push_back(std::move(parameter));
    }
  } catch (const json::exception& e) {
    GetLuaExecutionLogger()->error("JSON parsing failed: {}", e.what());
  }
}

}  // namespace ombrel
