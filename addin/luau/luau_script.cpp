#include "addin/luau/luau_script.h"

#include <map>
#include <memory>
#include <utility>

#include "common/ascii_case.h"
#include "spdlog/spdlog.h"

namespace ombrel {
namespace {

constexpr const char* kPrefix = "LUAU_";
constexpr size_t kPrefixLength = 5;
constexpr const char* kBytecodeSuffix = "_BYTECODE";
constexpr const char* kMetadataSuffix = "_METADATA";
// Both suffixes have nine characters, so one length serves for cutting off either; a suffix of
// another length would need its own.
constexpr size_t kSuffixLength = 9;

// None comes first and is therefore the value that an empty ParseName result carries.
enum class ResourceKind { None, Bytecode, Metadata };

// "ombrel.LuaExecution" when it exists, else the default logger; never creates it.
std::shared_ptr<spdlog::logger> FindLuaExecutionLogger() {
  if (auto logger = spdlog::get("ombrel.LuaExecution")) return logger;
  return spdlog::default_logger();
}

bool EndsWith(const std::string& text, const char* suffix) {
  const std::string_view s(suffix);
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

// The script name and the kind of a resource, both from its suffix.
std::pair<std::string, ResourceKind> ParseName(const std::string& resourceName) {
  // Matching is done on an upper-case copy, so case does not matter here. "LUAU_BOOT_BYTECODE"
  // leaves "BOOT_BYTECODE", 13 characters, and cutting 9 gives "boot".
  const std::string upper = AsciiUpper(resourceName);
  if (upper.compare(0, kPrefixLength, kPrefix) != 0) return {};
  const std::string rest = upper.substr(kPrefixLength);
  // At least one character must remain for the name: "LUAU__BYTECODE" leaves exactly nine and is
  // refused.
  if (rest.size() <= kSuffixLength) return {};
  ResourceKind kind = ResourceKind::None;
  if (EndsWith(rest, kBytecodeSuffix)) {
    kind = ResourceKind::Bytecode;
  } else if (EndsWith(rest, kMetadataSuffix)) {
    kind = ResourceKind::Metadata;
  } else {
    return {};
  }
  return {AsciiLower(rest.substr(0, rest.size() - kSuffixLength)), kind};
}

// On success `data` points at the resource's own bytes, without a copy. On failure both outputs
// keep their values and the reason has been logged.
bool LoadResourceData(const LuauResourceSource& source, const std::string& name, const char*& data, size_t& size) {
  unsigned long error = 0;
  const platform::ResourceLookup found = source.load(name, error);
  switch (found.status) {
    case platform::ResourceLookup::Status::NotFound:
      FindLuaExecutionLogger()->error("Resource '{}' not found, error: {}", name, error);
      return false;
    case platform::ResourceLookup::Status::Unavailable:
      FindLuaExecutionLogger()->error("Failed to lock resource or size is 0");
      return false;
    case platform::ResourceLookup::Status::Found:
      break;
  }
  if (found.data.empty()) {
    FindLuaExecutionLogger()->error("Failed to lock resource or size is 0");
    return false;
  }
  data = reinterpret_cast<const char*>(found.data.data());
  size = found.data.size();
  return true;
}

}  // namespace

std::string ParseLuauResourceName(const std::string& resourceName) { return ParseName(resourceName).first; }

std::vector<LuauScript> FindLuauScripts(const LuauResourceSource& source, std::uintptr_t moduleForLog) {
  FindLuaExecutionLogger()->info("=== Enumerating RCDATA resources in module 0x{:x} ===", moduleForLog);

  // An enumeration error is only logged further down; names delivered along with it are still
  // processed.
  const platform::RcDataNames found = source.enumerate();
  std::vector<std::string> kept;
  for (const platform::RcDataName& entry : found.names) {
    if (entry.isInteger) {
      FindLuaExecutionLogger()->debug(
          "Found RCDATA resource with integer ID: {} (skipping, we only use string names now)", entry.id);
      continue;
    }
    FindLuaExecutionLogger()->debug("Found RCDATA resource with string name: '{}'", entry.name);
    // This test is case-sensitive, unlike ParseName, so a name has to carry the prefix in upper
    // case to be kept.
    if (entry.name.size() >= kPrefixLength && entry.name.compare(0, kPrefixLength, kPrefix) == 0) {
      kept.push_back(entry.name);
      FindLuaExecutionLogger()->debug("  -> Matches LUAU_ pattern, added to list");
    } else {
      FindLuaExecutionLogger()->debug("  -> Does not match LUAU_ pattern, skipping");
    }
  }

  if (found.error == 0) {
    FindLuaExecutionLogger()->debug("EnumResourceNames completed successfully");
  } else if (found.error == platform::kErrorResourceTypeNotFound) {
    FindLuaExecutionLogger()->warn("No RCDATA resources found in module (error: {})", found.error);
  } else {
    FindLuaExecutionLogger()->error("EnumResourceNames failed with error: {}", found.error);
  }

  FindLuaExecutionLogger()->debug("=== Found {} total RCDATA resources, {} match LUAU_ pattern ===", found.names.size(),
                                  kept.size());
  for (const std::string& name : kept) FindLuaExecutionLogger()->debug("  - {}", name);

  // The resource names found for one script; an empty text means that half has not been seen.
  struct Halves {
    std::string bytecode;
    std::string metadata;
  };
  std::map<std::string, Halves> scripts;  // byte order of the script names
  for (const std::string& name : kept) {
    auto [script, kind] = ParseName(name);
    // Names with the prefix but no known suffix, such as "LUAU_NOTES", drop out here.
    if (script.empty()) continue;
    // The key is in lower case, so names that differ only in case after the prefix share an entry,
    // and the later one replaces the earlier of the same kind.
    Halves& halves = scripts[script];
    if (kind == ResourceKind::Bytecode) {
      halves.bytecode = name;
    } else {
      // The kind must be Metadata here, because None comes only with the empty name skipped above.
      halves.metadata = name;
    }
  }

  FindLuaExecutionLogger()->info("Found {} Luau scripts in resources", scripts.size());

  std::vector<LuauScript> result;
  for (const auto& [script, halves] : scripts) {
    if (halves.bytecode.empty()) {
      FindLuaExecutionLogger()->warn("Script '{}' missing bytecode resource", script);
      continue;
    }
    if (halves.metadata.empty()) {
      FindLuaExecutionLogger()->warn("Script '{}' missing metadata resource", script);
      continue;
    }
    const char* bytecode = nullptr;
    size_t bytecodeSize = 0;
    if (!LoadResourceData(source, halves.bytecode, bytecode, bytecodeSize)) {
      FindLuaExecutionLogger()->error("Failed to load bytecode for script '{}'", script);
      continue;
    }
    const char* metadata = nullptr;
    size_t metadataSize = 0;
    if (!LoadResourceData(source, halves.metadata, metadata, metadataSize)) {
      FindLuaExecutionLogger()->error("Failed to load metadata for script '{}'", script);
      continue;
    }
    // The metadata is copied by its explicit length, since resource data need not end in a NUL.
    // The bytecode stays a pointer into the resource, so the module must remain loaded while the
    // script is in use.
    result.push_back(LuauScript{script, bytecode, bytecodeSize, std::string(metadata, metadataSize)});
    FindLuaExecutionLogger()->info("Loaded Luau script '{}' ({} bytes bytecode)", script, bytecodeSize);
  }
  return result;
}

// A null module is logged but not refused; the search then runs on the process's executable.
std::vector<LuauScript> FindLuauScripts(platform::ModuleHandle module) {
  if (module == nullptr) {
    FindLuaExecutionLogger()->warn("No hModule provided, using GetModuleHandle(nullptr) - this will look in EXE not DLL!");
  }
  LuauResourceSource source;
  source.enumerate = [module] { return platform::EnumRcDataNames(module); };
  source.load = [module](const std::string& name, unsigned long& error) {
    platform::ResourceLookup found = platform::FindRcData(module, name.c_str());
    // The system error is read directly after the failed lookup, before another system call can
    // replace it.
    if (found.status == platform::ResourceLookup::Status::NotFound) error = platform::LastError();
    return found;
  };
  return FindLuauScripts(source, reinterpret_cast<std::uintptr_t>(module));
}

}  // namespace ombrel
