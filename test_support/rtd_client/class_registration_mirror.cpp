/*
 * Copies one class registration from the per-user branch of the registry to the machine-wide one.
 * MirrorUserClassRegistration reads the CLSID under the ProgID, mirrors the ProgID and CLSID keys,
 * then the type library the class names. Each goes through MirrorKey, which opens the source,
 * creates the target and lets CopyTree walk values and subkeys. A failed copy comes back as a
 * Win32 status and becomes an HRESULT only in the outermost function.
 */
#include "test_support/rtd_client/class_registration_mirror.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/handle_guard.h"

namespace ombrel::rtd_client {
namespace {

const std::wstring kUserClasses = L"Software\\Classes\\";

LONG OpenKey(HKEY root, const std::wstring& path, REGSAM access, RegKeyGuard& out) {
  HKEY key = nullptr;
  const LONG status = RegOpenKeyExW(root, path.c_str(), 0, access, &key);
  out.reset(key);
  return status;
}

LONG CreateKey(HKEY root, const std::wstring& path, RegKeyGuard& out) {
  HKEY key = nullptr;
  const LONG status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  out.reset(key);
  return status;
}

// Empty when the key or value is missing, is not text, or does not fit the buffer with its
// terminator.
std::optional<std::wstring> DefaultValue(HKEY root, const std::wstring& path) {
  wchar_t buffer[512];
  // RegGetValueW counts in bytes: 1024 here, for 512 characters of two bytes.
  DWORD size = sizeof buffer;
  if (RegGetValueW(root, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

// Copies every value and subkey of `from` into `to`.
LONG CopyTree(HKEY from, HKEY to) {
  DWORD subkeys = 0, maxSubkey = 0, values = 0, maxName = 0, maxData = 0;
  LONG status = RegQueryInfoKeyW(from, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr, &values, &maxName,
                                 &maxData, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return status;
  // The reported name lengths leave out the terminating null, so the buffer needs extra room. It
  // serves value names and subkey names alike, hence the larger of the two.
  std::vector<wchar_t> name(std::max(maxName, maxSubkey) + 2);
  std::vector<BYTE> data(maxData + 2);
  for (DWORD i = 0; i < values; ++i) {
    // Both sizes are set anew on each pass, because the call overwrites the capacity with the
    // length it read.
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataSize = static_cast<DWORD>(data.size());
    DWORD type = 0;
    status = RegEnumValueW(from, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExW(to, name.data(), 0, type, data.data(), dataSize);
    if (status != ERROR_SUCCESS) return status;
  }
  for (DWORD i = 0; i < subkeys; ++i) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    status = RegEnumKeyExW(from, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return status;
    RegKeyGuard child, target;
    status = OpenKey(from, name.data(), KEY_READ, child);
    if (status != ERROR_SUCCESS) return status;
    status = CreateKey(to, name.data(), target);
    if (status != ERROR_SUCCESS) return status;
    status = CopyTree(child.get(), target.get());
    if (status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

LONG MirrorKey(const std::wstring& relative) {
  RegKeyGuard from, to;
  LONG status = OpenKey(HKEY_CURRENT_USER, kUserClasses + relative, KEY_READ, from);
  if (status != ERROR_SUCCESS) return status;
  // Created only after the source has opened, so a missing user key leaves no empty machine key
  // behind.
  status = CreateKey(HKEY_LOCAL_MACHINE, kUserClasses + relative, to);
  if (status != ERROR_SUCCESS) return status;
  return CopyTree(from.get(), to.get());
}

// For example ERROR_ACCESS_DENIED, which is 5, becomes 0x80070005.
HRESULT FromStatus(LONG status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

}  // namespace

HRESULT MirrorUserClassRegistration(const wchar_t* progId) {
  const std::wstring prog = progId;
  const auto clsid = DefaultValue(HKEY_CURRENT_USER, kUserClasses + prog + L"\\CLSID");
  if (!clsid) return REGDB_E_CLASSNOTREG;
  LONG status = MirrorKey(prog);
  if (status == ERROR_SUCCESS) status = MirrorKey(L"CLSID\\" + *clsid);
  if (status != ERROR_SUCCESS) return FromStatus(status);
  const auto libid = DefaultValue(HKEY_CURRENT_USER, kUserClasses + L"CLSID\\" + *clsid + L"\\TypeLib");
  if (libid) {
    status = MirrorKey(L"TypeLib\\" + *libid);
    // A class may name a library that has no per-user key; that still counts as success, while
    // other failures are returned.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return FromStatus(status);
  }
  return S_OK;
}

}  // namespace ombrel::rtd_client
