/*
 * Creates CTarvello objects through a COM class factory. GetTarvelloClassObject checks the class
 * ID and hands out a factory, whose CreateInstance makes the server object and asks it for the
 * wanted interface.
 */
#include "rtd_server/com/class_factory.h"

#include <new>

#include "common/platform.h"
#include "rtd_server/com/com_object.h"
#include "rtd_server/com/module_state.h"
#include "rtd_server/com/rtd_interfaces.h"
#include "rtd_server/com/tarvello.h"

namespace ombrel::rtd {
namespace {

class TarvelloClassFactory final : public ComObject<IClassFactory, &IID_IClassFactory> {
 public:
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // Exceptions must not cross the COM boundary, so they become HRESULTs.
    try {
      auto* server = new CTarvello();
      platform::DebugOutput("[RTD] FinalConstruct called\n");
      const HRESULT hr = server->QueryInterface(riid, object);
      // Drops the creation reference whether or not the query succeeded; on success the caller's
      // reference keeps the object alive.
      server->Release();
      return hr;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }

  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      // Uses the same module lock as living ComObjects, so each TRUE needs a matching FALSE.
      LockModule();
    } else {
      UnlockModule();
    }
    return S_OK;
  }

 private:
  ~TarvelloClassFactory() override = default;
};

}  // namespace

HRESULT GetTarvelloClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_Tarvello)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) TarvelloClassFactory();
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(riid, object);
  // The count goes 1, 2, 1 on success; after a failed query it goes from 1 to 0 and the factory
  // deletes itself.
  factory->Release();
  return hr;
}

}  // namespace ombrel::rtd
