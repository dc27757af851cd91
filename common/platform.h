#pragma once
// The one seam between ombrel and the operating system. Windows is the product;
// the POSIX side exists so the platform-neutral core builds and tests natively.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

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
// Windows error code of the last failed call (0 where there is none).
unsigned long LastError();

struct ResourceLookup {
  enum class Status { NotFound, Unavailable, Found } status = Status::NotFound;
  std::span<const std::byte> data;  // points into the mapped module; empty unless Found
};
// Resource `name` of type RCDATA in `module`.
ResourceLookup FindRcData(ModuleHandle module, const char* name);

// Ends the process at once: no destructors, no exit handlers.
[[noreturn]] void ExitProcessNow(int code);

}  // namespace ombrel::platform
