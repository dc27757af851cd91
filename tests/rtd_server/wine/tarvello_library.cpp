/*
 * Loads the DLL from the test executable's own folder and calls its COM entry points directly,
 * without the registry. Each call looks its export up again in the loaded module, so the load must
 * have succeeded; tests check module() for that first.
 */
#include "tests/rtd_server/wine/tarvello_library.h"

#include <vector>

namespace ombrel::rtd::testing {

std::wstring TarvelloPath() {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  std::wstring path(buffer.data(), n);
  path.erase(path.find_last_of(L"\\/") + 1);
  return path + L"Tarvello.dll";
}

TarvelloLibrary::TarvelloLibrary() : m_module(LoadLibraryW(TarvelloPath().c_str())) {}
TarvelloLibrary::~TarvelloLibrary() {
  if (m_module) FreeLibrary(m_module);
}

HRESULT TarvelloLibrary::CanUnloadNow() const { return Export<HRESULT(STDAPICALLTYPE*)()>("DllCanUnloadNow")(); }

HRESULT TarvelloLibrary::GetClassObject(REFCLSID clsid, REFIID riid, void** object) const {
  return Export<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>("DllGetClassObject")(clsid, riid, object);
}

HRESULT TarvelloLibrary::Install(BOOL install, const wchar_t* commandLine) const {
  return Export<HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR)>("DllInstall")(install, commandLine);
}

HRESULT TarvelloLibrary::Register() const { return Export<HRESULT(STDAPICALLTYPE*)()>("DllRegisterServer")(); }
HRESULT TarvelloLibrary::Unregister() const { return Export<HRESULT(STDAPICALLTYPE*)()>("DllUnregisterServer")(); }

// The object runs code inside the DLL, so callers release it before the library object. If either
// step fails, the result is empty and the HRESULT is not passed on.
ComPtr<IRtdServer> CreateServer(const TarvelloLibrary& lib) {
  ComPtr<IClassFactory> factory;
  ComPtr<IRtdServer> server;
  if (SUCCEEDED(lib.GetClassObject(CLSID_Tarvello, IID_IClassFactory, reinterpret_cast<void**>(factory.put())))) {
    factory->CreateInstance(nullptr, IID_IRtdServer, reinterpret_cast<void**>(server.put()));
  }
  return server;
}

}  // namespace ombrel::rtd::testing
