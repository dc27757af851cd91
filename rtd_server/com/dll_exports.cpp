// The library entry and the five exports of the RTD server.
#include <windows.h>
#include <objbase.h>

#include <cstdio>

#include "common/platform.h"
#include "rtd_server/com/class_factory.h"
#include "rtd_server/com/module_state.h"
#include "rtd_server/com/registration.h"
#include "rtd_server/com/window_notifier.h"
#include "rtd_server/core/zmq_transport.h"

namespace {

using ombrel::platform::DebugOutput;

// The format must hold one %ls for the GUID text. A GUID in braces takes 38 characters and a null,
// so 64 is enough; snprintf cuts a message that outgrows the buffer.
void TraceGuid(const char* format, REFGUID guid) {
  wchar_t text[64] = L"";
  StringFromGUID2(guid, text, 64);
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, text);
  DebugOutput(buffer);
}

void TraceHresult(const char* format, HRESULT hr) {
  // The format must take one unsigned value. The cast lets a failure code print as plain hex, so
  // E_FAIL shows as 0x80004005.
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(hr));
  DebugOutput(buffer);
}

// "user" in any mix of capitals, and nothing more.
bool IsUserCommandLine(LPCWSTR commandLine) {
  if (commandLine == nullptr) return false;
  const wchar_t* expected = L"user";
  for (size_t i = 0;; ++i) {
    wchar_t c = commandLine[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    // The mismatch test comes before the end test, so neither text is read past its null: "us"
    // stops where its null meets 'e', and "users" stops where its last 's' meets the null of
    // "user".
    if (c != expected[i]) return false;
    if (c == L'\0') return true;
  }
}

HRESULT Register() {
  DebugOutput("[RTD-DLL] DllRegisterServer called\n");
  // The per-user switch is read at call time, so DllInstall must set it before it calls this.
  const HRESULT hr = ombrel::rtd::RegisterServer(ombrel::rtd::PerUserRegistration());
  if (SUCCEEDED(hr)) {
    DebugOutput("[RTD-DLL] DllRegisterServer SUCCESS\n");
  } else {
    TraceHresult("[RTD-DLL] DllRegisterServer FAILED: 0x%08X\n", hr);
  }
  return hr;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DebugOutput("[RTD-DLL] DLL_PROCESS_ATTACH - DLL loaded into process\n");
      break;
    case DLL_PROCESS_DETACH:
      DebugOutput("[RTD-DLL] DLL_PROCESS_DETACH - DLL unloading\n");
      // A null reserved pointer means the library is being unloaded from a process that lives on,
      // so the class must go. At process exit the pointer is not null and the system cleans up
      // itself.
      if (reserved == nullptr) ombrel::rtd::WindowNotifier::UnregisterWindowClass();
      break;
    default:
      break;
  }
  return TRUE;
}

// Once a transport has started, its detached threads run this library's code
// for the rest of the process: the library must then stay loaded.
STDAPI DllCanUnloadNow() {
  if (ombrel::rtd::ZmqTransport::AnyStarted()) return S_FALSE;
  return ombrel::rtd::ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  TraceGuid("[RTD-DLL] DllGetClassObject called for CLSID: %ls\n", clsid);
  TraceGuid("[RTD-DLL] DllGetClassObject requesting IID: %ls\n", riid);
  const HRESULT hr = ombrel::rtd::GetTarvelloClassObject(clsid, riid, object);
  if (SUCCEEDED(hr)) {
    DebugOutput("[RTD-DLL] DllGetClassObject SUCCESS\n");
  } else {
    TraceHresult("[RTD-DLL] DllGetClassObject FAILED with HRESULT 0x%08X\n", hr);
  }
  return hr;
}

STDAPI DllRegisterServer() { return Register(); }

STDAPI DllUnregisterServer() { return ombrel::rtd::UnregisterServer(ombrel::rtd::PerUserRegistration()); }

STDAPI DllInstall(BOOL install, LPCWSTR commandLine) {
  // The switch is only ever turned on, so it also holds for later registration calls in this
  // process.
  if (IsUserCommandLine(commandLine)) ombrel::rtd::SetPerUserRegistration();
  if (!install) return DllUnregisterServer();
  const HRESULT hr = Register();
  // Clears what a failed registration left behind. The result of the cleanup is dropped so that
  // the caller gets the original error.
  if (FAILED(hr)) DllUnregisterServer();
  return hr;
}
