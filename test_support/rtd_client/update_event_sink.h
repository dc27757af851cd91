/*
 * Declares a COM object that lives by its reference count and can be watched from outside. The
 * server calls the interface methods, while the host reads Notifications, LastThread and
 * References. Those three values are atomic, so calls and reads may come from different threads.
 */
#pragma once
// The host's IRTDUpdateEvent: counts UpdateNotify calls and remembers the
// thread they arrived on.
#include <atomic>

#include "rtd_server/com/rtd_interfaces.h"

namespace ombrel::rtd_client {

class UpdateEventSink final : public IRTDUpdateEvent {
 public:
  UpdateEventSink() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refCount; }
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  // The sink offers no type information, in line with the count of 0 from GetTypeInfoCount, so
  // late-bound calls through IDispatch are refused.
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE UpdateNotify() override;
  HRESULT STDMETHODCALLTYPE get_HeartbeatInterval(long* value) override;
  HRESULT STDMETHODCALLTYPE put_HeartbeatInterval(long value) override;
  HRESULT STDMETHODCALLTYPE Disconnect() override { return S_OK; }

  int Notifications() const { return m_notifications.load(); }
  DWORD LastThread() const { return m_lastThread.load(); }
  ULONG References() const { return m_refCount.load(); }

 private:
  // Private, so the object can be neither put on the stack nor deleted from outside; Release is
  // the way to end it.
  ~UpdateEventSink() = default;
  // Starts at one for whoever creates the object, who must therefore call Release once without a
  // matching AddRef.
  std::atomic<ULONG> m_refCount{1};
  std::atomic<int> m_notifications{0};
  std::atomic<DWORD> m_lastThread{0};
  long m_heartbeatInterval = 15000;
};

}  // namespace ombrel::rtd_client
