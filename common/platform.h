#pragma once
// The one seam between ombrel and the operating system. Windows is the product;
// the POSIX side exists so the platform-neutral core builds and tests natively.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/wide_text.h"

namespace ombrel::platform {

using ModuleHandle = void*;

// Debugger output (OutputDebugStringA on Windows).
void DebugOutput(const char* text);
bool DebuggerAttached();

// A copy of an environment variable; nothing when it is not set.
std::optional<std::string> GetEnv(const char* name);

// The user's local application data folder.
std::optional<std::filesystem::path> LocalAppDataFolder();

// The module that contains `address`, without taking a reference; null on failure.
ModuleHandle ModuleFromAddress(const void* address);
// The module's file name; nothing when it cannot be had completely.
std::optional<std::filesystem::path> ModuleFileName(ModuleHandle module);
// A function exported by name from a module already loaded in the process
// (`module` as GetModuleHandle takes it; null: the process's main executable),
// without taking a reference; null when the module is not loaded or lacks the
// export, and always null where there are no such modules.
using ExportedFunction = void (*)();
ExportedFunction LoadedModuleExport(const char* module, const char* name);
// Windows error code of the last failed call (0 where there is none).
unsigned long LastError();

struct ResourceLookup {
  enum class Status { NotFound, Unavailable, Found } status = Status::NotFound;
  std::span<const std::byte> data;  // points into the mapped module; empty unless Found
};
// Resource `name` of type RCDATA in `module`.
ResourceLookup FindRcData(ModuleHandle module, const char* name);
// The RCDATA resource with the integer identifier `id`.
ResourceLookup FindRcData(ModuleHandle module, unsigned id);

// Moves the file `from` over `to` in one step, replacing `to`; on failure
// `error` gets the Windows error code (errno elsewhere).
bool MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to, unsigned long& error);

// `path` with each short (8.3) name in it replaced by the long name of the
// file or folder it stands for; `path` itself when it does not exist, and
// always where there are no short names.
std::filesystem::path LongPathName(const std::filesystem::path& path);

// String values under HKEY_CURRENT_USER (`valueName` empty: the key's default
// value). Writing creates the key when missing and returns 0 or the system's
// status code. Elsewhere a registry of the process's own stands in.
long WriteUserRegistryString(WStringView key, WStringView valueName, WStringView value);
std::optional<WString> ReadUserRegistryString(WStringView key, WStringView valueName);
// Whether COM resolves the ProgID to a class (CLSIDFromProgID). Elsewhere: the
// stand-in registry holds "Software\Classes\<progId>\CLSID".
bool ProgIdResolves(WStringView progId);

// The RCDATA resources of `module` (null: the process's main executable), in
// enumeration order. `error` is 0 when the enumeration ran through, else the
// Windows error code (1813: the module has no RCDATA resources); the names
// collected before a failure are kept.
struct RcDataName {
  bool isInteger = false;
  unsigned id = 0;   // when isInteger
  std::string name;  // otherwise
};
struct RcDataNames {
  std::vector<RcDataName> names;
  unsigned long error = 0;
};
inline constexpr unsigned long kErrorResourceTypeNotFound = 1813;
RcDataNames EnumRcDataNames(ModuleHandle module);

// Keeps the module that contains `address` loaded until UnpinModule or
// UnpinModuleAndEndThread; null when no reference could be taken (and where
// modules need no pinning).
ModuleHandle PinModule(const void* address);
void UnpinModule(ModuleHandle module);
// The last call of a thread that pinned the module holding its own code. On
// Windows it drops the reference and ends the thread in one step, so no code of
// a module about to be unmapped runs afterwards; it never returns there.
// Elsewhere it drops the reference and returns, and the thread ends by returning.
void UnpinModuleAndEndThread(ModuleHandle module);

// Ends the process at once: no destructors, no exit handlers.
[[noreturn]] void ExitProcessNow(int code);

}  // namespace ombrel::platform
