#pragma once
// A script's metadata: JSON that describes its worksheet functions by the
// names under which the script declares them.
#include <memory>
#include <string>
#include <vector>

#include "addin/luau/function_config.h"

namespace ombrel {

struct MetadataEntry {
  std::string config_name;
  std::shared_ptr<const std::string> metadata_json;  // the script's whole text, shared by its entries
};

// One entry per element of "functions" that has a text "config_name".
// Throws the JSON library's error when the text is not one valid document.
std::vector<MetadataEntry> CollectMetadataEntries(const std::string& metadata);

// Completes `config` from the first description of `functionName`: its
// execution type and its named parameters. JSON errors are logged, not thrown.
void ApplyScriptMetadata(const std::string& metadata, const std::string& functionName, FunctionConfig& config);

}  // namespace ombrel
