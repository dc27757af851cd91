/*
 * Implements the platform layer on the Win32 API. Environment values and module paths are read
 * into buffers that grow until the text fits, and Win32 failures become an empty optional, a null
 * handle or a status. Module handles come in two kinds: ModuleFromAddress borrows one, while
 * PinModule takes a counted reference that UnpinModule or UnpinModuleAndEndThread must give back.
 * Resource lookup and enumeration both work on type 10.
 */
#include "common/platform.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/handle_guard.h"
#include "common/text_conversion.h"

namespace ombrel::platform {

void DebugOutput(const char* text) { OutputDebugStringA(text); }

bool DebuggerAttached() { return IsDebuggerPresent() != FALSE; }

std::optional<std::string> GetEnv(const char* name) {
  // Widens byte by byte, so names are expected to be ASCII.
  const std::wstring wideName(name, name + std::strlen(name));
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // A return of 0 means either a missing or an empty variable. Clearing the last error first
    // keeps a stale code from deciding between them.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n excludes the terminator; if the buffer is too small, n is the needed size
    // including it. A 300-character value first gives 301, then 300 in a buffer of 301. Looping
    // also covers a value that grows between calls.
    if (n < buffer.size()) return WideToUtf8(WStringView(buffer.data(), n));
    buffer.resize(n);
  }
}

std::optional<std::filesystem::path> LocalAppDataFolder() {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  // The shell requires this memory to be freed even when the call fails, so the guard precedes the
  // check.
  CoTaskMemGuard guard(raw);
  if (FAILED(hr) || raw == nullptr) return std::nullopt;
  return std::filesystem::path(raw);
}

ModuleHandle ModuleFromAddress(const void* address) {
  HMODULE module = nullptr;
  // The reference count stays unchanged, so the caller owes no FreeLibrary and the handle does not
  // keep the module loaded.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

std::optional<std::filesystem::path> ModuleFileName(ModuleHandle module) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) return std::nullopt;  // a full buffer is a truncated name
    // Sizes double from 260 to 33280, the first one past the limit above, where the search gives
    // up.
    buffer.resize(buffer.size() * 2);
  }
}

unsigned long LastError() { return GetLastError(); }

ResourceLookup FindRcData(ModuleHandle module, const char* name) {
  HMODULE hmod = static_cast<HMODULE>(module);
  HRSRC res = FindResourceA(hmod, name, MAKEINTRESOURCEA(10));
  if (res == nullptr) return {};
  HGLOBAL loaded = LoadResource(hmod, res);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  const DWORD size = SizeofResource(hmod, res);
  if (bytes == nullptr || size == 0) return {ResourceLookup::Status::Unavailable, {}};
  // The bytes point into the loaded module and are valid only while it stays loaded.
  return {ResourceLookup::Status::Found, {static_cast<const std::byte*>(bytes), size}};
}

namespace {
struct RcDataCollector {
  RcDataNames result;
  bool outOfMemory = false;
};

// No exception may cross the system's enumeration frames.
BOOL CALLBACK CollectRcDataName(HMODULE, LPCSTR, LPSTR name, LONG_PTR param) noexcept {
  auto* collector = reinterpret_cast<RcDataCollector*>(param);
  try {
    RcDataName entry;
    if (IS_INTRESOURCE(name)) {
      entry.isInteger = true;
      entry.id = static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name));
    } else {
      entry.name = name;
    }
    collector->result.names.push_back(std::move(entry));
    return TRUE;
  } catch (...) {
    collector->outOfMemory = true;
    // Stopping makes EnumResourceNamesA fail; the flag tells EnumRcDataNames the cause, which the
    // last error might not.
    return FALSE;
  }
}
}  // namespace

ExportedFunction LoadedModuleExport(const char* module, const char* name) {
  // Finds a module that is already loaded, without loading it or raising its count, so the export
  // is usable only while others keep it loaded.
  HMODULE hmod = GetModuleHandleA(module);
  if (hmod == nullptr) return nullptr;
  return reinterpret_cast<ExportedFunction>(GetProcAddress(hmod, name));
}

RcDataNames EnumRcDataNames(ModuleHandle module) {
  RcDataCollector collector;
  HMODULE hmod = module ? static_cast<HMODULE>(module) : GetModuleHandleA(nullptr);
  if (!EnumResourceNamesA(hmod, MAKEINTRESOURCEA(10), &CollectRcDataName, reinterpret_cast<LONG_PTR>(&collector))) {
    collector.result.error = collector.outOfMemory ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
    // A failed enumeration must not report 0, which would read as success. Names gathered before
    // the failure stay in the result.
    if (collector.result.error == 0) collector.result.error = ERROR_GEN_FAILURE;
  }
  return std::move(collector.result);
}

ModuleHandle PinModule(const void* address) {
  HMODULE module = nullptr;
  // Without the UNCHANGED_REFCOUNT flag this raises the module's count, so each successful pin
  // needs one unpin.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

void UnpinModule(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

void UnpinModuleAndEndThread(ModuleHandle module) {
  // Unloading and ending the thread happen in one system call, so the thread never returns into
  // unmapped code. For a null handle the function simply returns.
  if (module != nullptr) FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

void ExitProcessNow(int code) { std::_Exit(code); }

}  // namespace ombrel::platform
