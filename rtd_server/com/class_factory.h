#pragma once
// The class object of CTarvello; each one holds a module lock while it lives.
#include <windows.h>
#include <unknwn.h>

namespace ombrel::rtd {

// CLASS_E_CLASSNOTAVAILABLE for every class but CLSID_Tarvello.
HRESULT GetTarvelloClassObject(REFCLSID clsid, REFIID riid, void** object);

}  // namespace ombrel::rtd
