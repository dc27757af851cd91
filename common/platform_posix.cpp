#include "common/platform.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace ombrel::platform {

void DebugOutput(const char*) {}

bool DebuggerAttached() { return false; }

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// OMBREL_LOCALAPPDATA stands in for the Windows known folder.
std::optional<std::filesystem::path> LocalAppDataFolder() {
  if (auto v = GetEnv("OMBREL_LOCALAPPDATA")) return std::filesystem::path(*v);
  if (auto v = GetEnv("XDG_DATA_HOME")) return std::filesystem::path(*v);
  if (auto v = GetEnv("HOME")) return std::filesystem::path(*v) / ".local" / "share";
  return std::nullopt;
}

ModuleHandle ModuleFromAddress(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

std::optional<std::filesystem::path> ModuleFileName(ModuleHandle module) {
  if (module == nullptr) return std::nullopt;
  Dl_info info{};
  // dladdr accepts an address inside a loaded object, so the base address returned by
  // ModuleFromAddress is enough to find the file again.
  if (dladdr(module, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0') return std::nullopt;
  return std::filesystem::path(info.dli_fname);
}

// errno is per thread and later calls may overwrite it, so read it right after the failure.
unsigned long LastError() { return static_cast<unsigned long>(errno); }

ResourceLookup FindRcData(ModuleHandle, const char*) { return {}; }
ResourceLookup FindRcData(ModuleHandle, unsigned) { return {}; }

bool MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to, unsigned long& error) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  error = static_cast<unsigned long>(errno);
  return false;
}

std::filesystem::path LongPathName(const std::filesystem::path& path) { return path; }

namespace {
// The stand-in for HKEY_CURRENT_USER: (key, value name) -> text.
struct UserRegistry {
  std::mutex mutex;
  std::map<std::pair<WString, WString>, WString> values;
};
UserRegistry& Registry() {
  static UserRegistry* registry = new UserRegistry;  // outlives every static destructor
  return *registry;
}
}  // namespace

long WriteUserRegistryString(WStringView key, WStringView valueName, WStringView value) {
  UserRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  r.values[{WString(key), WString(valueName)}] = WString(value);
  return 0;
}

std::optional<WString> ReadUserRegistryString(WStringView key, WStringView valueName) {
  UserRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  auto it = r.values.find({WString(key), WString(valueName)});
  if (it == r.values.end()) return std::nullopt;
  return it->second;
}

bool ProgIdResolves(WStringView progId) {
  const WString key = WString(u"Software\\Classes\\") + WString(progId) + u"\\CLSID";
  return ReadUserRegistryString(key, u"").has_value();
}

// A native module carries no resources.
RcDataNames EnumRcDataNames(ModuleHandle) { return {{}, kErrorResourceTypeNotFound}; }

// Native builds link the engine into the program itself: nothing to pin.
ExportedFunction LoadedModuleExport(const char*, const char*) { return nullptr; }

ModuleHandle PinModule(const void*) { return nullptr; }
void UnpinModule(ModuleHandle) {}
void UnpinModuleAndEndThread(ModuleHandle) {}

// Ends the process without running static destructors or atexit handlers.
void ExitProcessNow(int code) { std::_Exit(code); }

}  // namespace ombrel::platform
