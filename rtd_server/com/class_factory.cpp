#include "rtd_server/com/class_factory.h"

#include <atomic>
#include <new>

#include "common/platform.h"
#include "rtd_server/com/module_state.h"
#include "rtd_server/com/rtd_interfaces.h"
#include "rtd_server/com/tarvello.h"

namespace ombrel::rtd {
namespace {

class TarvelloClassFactory final : public IClassFactory {
 public:
  TarvelloClassFactory() { LockModule(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refCount; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG count = --m_refCount;
    if (count == 0) {
      delete this;
      UnlockModule();
    }
    return count;
  }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    try {
      auto* server = new CTarvello();
      platform::DebugOutput("[RTD] FinalConstruct called\n");
      const HRESULT hr = server->QueryInterface(riid, object);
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
      LockModule();
    } else {
      UnlockModule();
    }
    return S_OK;
  }

 private:
  ~TarvelloClassFactory() = default;
  std::atomic<ULONG> m_refCount{1};
};

}  // namespace

HRESULT GetTarvelloClassObject(REFCLSID clsid, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_Tarvello)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) TarvelloClassFactory();
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(riid, object);
  factory->Release();
  return hr;
}

}  // namespace ombrel::rtd
