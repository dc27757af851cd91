#pragma once
// The Tarvello.dll built beside the test executables, loaded explicitly.
#include <windows.h>
#include <objbase.h>

#include <string>

#include "rtd_server/com/com_guards.h"
#include "rtd_server/com/rtd_interfaces.h"

namespace ombrel::rtd::testing {

// Full path of Tarvello.dll in the test executable's folder.
std::wstring TarvelloPath();

class TarvelloLibrary {
 public:
  TarvelloLibrary();
  ~TarvelloLibrary();
  TarvelloLibrary(const TarvelloLibrary&) = delete;
  TarvelloLibrary& operator=(const TarvelloLibrary&) = delete;

  HMODULE module() const { return m_module; }
  HRESULT CanUnloadNow() const;
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object) const;
  HRESULT Install(BOOL install, const wchar_t* commandLine) const;
  HRESULT Register() const;
  HRESULT Unregister() const;

 private:
  template <typename Fn>
  Fn Export(const char* name) const {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
  }
  HMODULE m_module;
};

// A server object from the library's class factory; empty when none is made.
ComPtr<IRtdServer> CreateServer(const TarvelloLibrary& lib);

}  // namespace ombrel::rtd::testing
