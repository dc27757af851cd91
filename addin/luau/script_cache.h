#pragma once
// A script the engine keeps: its own copy of the bytecode, its metadata
// entries and its name, for the loader and for `require`.
#include <string>
#include <vector>

#include "addin/luau/script_metadata.h"

namespace ombrel {

struct CachedScript {
  std::vector<char> bytecode;
  std::vector<MetadataEntry> metadata_entries;
  std::string name;  // lower case, UTF-8
};

}  // namespace ombrel
