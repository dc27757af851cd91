#pragma once
// Registration of the server's class, ProgID and type library, machine-wide
// (HKEY_CLASSES_ROOT) or for the current user (HKCU\Software\Classes).
#include <windows.h>

namespace ombrel::rtd {

HRESULT RegisterServer(bool perUser);
// Removes what RegisterServer wrote; returns the first failure.
HRESULT UnregisterServer(bool perUser);

}  // namespace ombrel::rtd
