#pragma once
// IUnknown for the server's COM objects: one count of references that deletes
// the object when it reaches zero, QueryInterface for IUnknown and the
// interfaces named, and a module lock (DllCanUnloadNow) for the object's life.
#include <windows.h>
#include <unknwn.h>

#include <atomic>

#include "rtd_server/com/module_state.h"

namespace ombrel::rtd {

// `Interface` is the object's interface; `Iids` the interfaces that
// QueryInterface answers with it, besides IUnknown.
template <typename Interface, const IID*... Iids>
class ComObject : public Interface {
 public:
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || (IsEqualIID(riid, *Iids) || ...)) {
      *object = static_cast<Interface*>(this);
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

 protected:
  // The creator holds the first reference.
  ComObject() { LockModule(); }
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> m_refCount{1};
};

}  // namespace ombrel::rtd
