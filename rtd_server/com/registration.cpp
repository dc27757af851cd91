/*
 * Writes and removes the registry entries through which COM finds the server. Registration picks a
 * classes root, writes the ProgID, rebuilds the CLSID key, and registers the type library last,
 * stopping at the first error. Removal runs through the same three parts but carries on after a
 * failure. The perUser flag selects both the root and the type library functions, so removal must
 * be given the same flag as the registration it undoes.
 */
#include "rtd_server/com/registration.h"

#include <oleauto.h>

#include <optional>
#include <string>

#include "common/handle_guard.h"
#include "common/platform.h"
#include "rtd_server/com/com_guards.h"
#include "rtd_server/com/module_state.h"
#include "rtd_server/com/rtd_interfaces.h"

namespace ombrel::rtd {
namespace {

const std::wstring kClsidKey = std::wstring(L"CLSID\\") + kTarvelloClsidText;

// Sets the thread's locale to the system default for one scope.
class SystemLocaleScope {
 public:
  SystemLocaleScope() : m_previous(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
  ~SystemLocaleScope() { SetThreadLocale(m_previous); }
  SystemLocaleScope(const SystemLocaleScope&) = delete;
  SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

 private:
  LCID m_previous;
};

// The classes root: HKCR itself, or a key opened under HKCU.
class ClassesRoot {
 public:
  explicit ClassesRoot(bool perUser) {
    if (!perUser) {
      // A predefined root is not owned: m_owned stays empty and the status stays ERROR_SUCCESS.
      m_root = HKEY_CLASSES_ROOT;
      return;
    }
    HKEY key = nullptr;
    // Opens the key or creates it if absent. On failure the root is not usable, so callers check
    // status() before they use get().
    m_status = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                               nullptr);
    m_owned.reset(key);
    m_root = key;
  }
  HKEY get() const { return m_root; }
  LONG status() const { return m_status; }

 private:
  RegKeyGuard m_owned;
  HKEY m_root = nullptr;
  LONG m_status = ERROR_SUCCESS;
};

// A null name writes the default value of the key. Missing keys on the path are created.
LONG SetStringValue(HKEY root, const std::wstring& subkey, const wchar_t* name, const std::wstring& value) {
  HKEY raw = nullptr;
  LONG status = RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &raw, nullptr);
  if (status != ERROR_SUCCESS) return status;
  RegKeyGuard key(raw);
  // The size is in bytes and includes the terminating null: "Apartment" has 9 characters, so (9 +
  // 1) * 2 = 20 bytes.
  return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LONG DeleteTree(HKEY root, const std::wstring& subkey) {
  const LONG status = RegDeleteTreeW(root, subkey.c_str());
  // A key that is already absent counts as deleted, so a first registration and a repeated removal
  // both succeed.
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

HRESULT FromStatus(LONG status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

std::optional<std::wstring> ModulePath() {
  auto path = platform::ModuleFileName(ThisModule());
  if (!path) return std::nullopt;
  return path->wstring();
}

using TypeLibRegisterFn = HRESULT(WINAPI*)(ITypeLib*, OLECHAR*, OLECHAR*);
using TypeLibUnregisterFn = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);

template <typename Fn>
Fn OleAutFunction(const char* name) {
  // This only finds oleaut32 if it is already loaded and takes no reference to it. Callers turn a
  // null result into E_NOTIMPL.
  HMODULE oleaut = GetModuleHandleW(L"oleaut32.dll");
  if (oleaut == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(oleaut, name)));
}

HRESULT RegisterTypeLibrary(const std::wstring& path, bool perUser) {
  ComPtr<ITypeLib> library;
  // REGKIND_NONE loads the library without registering it, so the choice between user and machine
  // is made below.
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.put());
  if (FAILED(hr)) return hr;
  // The registration functions take a non-const string, hence the copy.
  std::wstring mutablePath = path;
  if (perUser) {
    auto fn = OleAutFunction<TypeLibRegisterFn>("RegisterTypeLibForUser");
    if (fn == nullptr) return E_NOTIMPL;
    return fn(library.get(), mutablePath.data(), nullptr);
  }
  return RegisterTypeLib(library.get(), mutablePath.data(), nullptr);
}

HRESULT UnregisterTypeLibrary(bool perUser) {
  if (perUser) {
    auto fn = OleAutFunction<TypeLibUnregisterFn>("UnRegisterTypeLibForUser");
    if (fn == nullptr) return E_NOTIMPL;
    // Library ID, version 1.0, locale and system kind together select the entry to remove, so they
    // must match the type library that was registered.
    return fn(LIBID_OmbrelTarvelloLib, 1, 0, kTarvelloTypeLibLcid, SYS_WIN64);
  }
  return UnRegisterTypeLib(LIBID_OmbrelTarvelloLib, 1, 0, kTarvelloTypeLibLcid, SYS_WIN64);
}

}  // namespace

HRESULT RegisterServer(bool perUser) {
  SystemLocaleScope locale;
  const auto path = ModulePath();
  if (!path) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND);
  ClassesRoot root(perUser);
  if (root.status() != ERROR_SUCCESS) return FromStatus(root.status());

  const std::wstring progId = kTarvelloProgId;
  LONG status = SetStringValue(root.get(), progId, nullptr, kTarvelloDescription);
  if (status == ERROR_SUCCESS) status = SetStringValue(root.get(), progId + L"\\CLSID", nullptr, kTarvelloClsidText);
  if (status == ERROR_SUCCESS) status = DeleteTree(root.get(), kClsidKey);  // rewritten whole
  if (status == ERROR_SUCCESS) status = SetStringValue(root.get(), kClsidKey, nullptr, kTarvelloDescription);
  if (status == ERROR_SUCCESS) status = SetStringValue(root.get(), kClsidKey + L"\\InprocServer32", nullptr, *path);
  if (status == ERROR_SUCCESS) {
    // With "Apartment", COM runs the object in a single-threaded apartment, so its methods are
    // called on one thread.
    status = SetStringValue(root.get(), kClsidKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
  }
  if (status != ERROR_SUCCESS) return FromStatus(status);
  return RegisterTypeLibrary(*path, perUser);
}

HRESULT UnregisterServer(bool perUser) {
  SystemLocaleScope locale;
  ClassesRoot root(perUser);
  if (root.status() != ERROR_SUCCESS) return FromStatus(root.status());
  HRESULT first = FromStatus(DeleteTree(root.get(), kTarvelloProgId));
  const HRESULT clsid = FromStatus(DeleteTree(root.get(), kClsidKey));
  // Every step runs even if an earlier one failed; first keeps the earliest error.
  if (SUCCEEDED(first)) first = clsid;
  const HRESULT typeLib = UnregisterTypeLibrary(perUser);
  if (SUCCEEDED(first)) first = typeLib;
  return first;
}

}  // namespace ombrel::rtd
