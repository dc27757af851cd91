#pragma once
// What Windows' merged class view does for a per-user COM registration, done
// by hand for hosts (Wine) that ignore HKCU\Software\Classes: the ProgID, its
// CLSID and the class's type library are copied into HKLM\Software\Classes.
#include <windows.h>

namespace ombrel::rtd_client {

// S_OK when the ProgID and its class were found under HKCU and copied.
HRESULT MirrorUserClassRegistration(const wchar_t* progId);

}  // namespace ombrel::rtd_client
