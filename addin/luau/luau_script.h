#pragma once
// The add-in's scripts as its resources carry them: each script is an RCDATA
// pair "LUAU_<NAME>_BYTECODE" and "LUAU_<NAME>_METADATA".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/platform.h"

namespace ombrel {

struct LuauScript {
  std::string name;          // lower case
  const char* bytecode;      // the module's resource data, not copied
  size_t bytecode_size;
  std::string metadata;      // UTF-8 JSON, not validated here
};

// The complete scripts of `module`, in ascending byte order of their names.
// A null module stands for the process's main executable.
std::vector<LuauScript> FindLuauScripts(ombrel::platform::ModuleHandle module);

// Where discovery reads resources from; FindLuauScripts(module) uses the
// module's own RCDATA resources.
struct LuauResourceSource {
  std::function<platform::RcDataNames()> enumerate;
  // The resource's bytes; on NotFound `error` is the system's error code.
  std::function<platform::ResourceLookup(const std::string& name, unsigned long& error)> load;
};
std::vector<LuauScript> FindLuauScripts(const LuauResourceSource& source, std::uintptr_t moduleForLog);

// The script name of a resource name ("LUAU_BOOT_BYTECODE" -> "boot"), or an
// empty text when the name does not follow the pattern.
std::string ParseLuauResourceName(const std::string& resourceName);

}  // namespace ombrel
