/*
 * Implements the sink's COM identity, lifetime and notification calls. UpdateNotify only records
 * that it was called; the accessors in the class read the record back.
 */
#include "test_support/rtd_client/update_event_sink.h"

namespace ombrel::rtd_client {

HRESULT UpdateEventSink::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IRTDUpdateEvent)) {
    *object = static_cast<IRTDUpdateEvent*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG UpdateEventSink::Release() {
  // Kept in a local, because the member is gone once the object has deleted itself.
  const ULONG count = --m_refCount;
  if (count == 0) delete this;
  return count;
}

HRESULT UpdateEventSink::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT UpdateEventSink::UpdateNotify() {
  // Stored before the count rises, so a reader who sees the new count does not get an older call's
  // thread.
  m_lastThread.store(GetCurrentThreadId());
  ++m_notifications;
  return S_OK;
}

HRESULT UpdateEventSink::get_HeartbeatInterval(long* value) {
  if (value == nullptr) return E_POINTER;
  *value = m_heartbeatInterval;
  return S_OK;
}

HRESULT UpdateEventSink::put_HeartbeatInterval(long value) {
  m_heartbeatInterval = value;
  return S_OK;
}

}  // namespace ombrel::rtd_client
