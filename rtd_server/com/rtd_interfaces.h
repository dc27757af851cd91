/*
 * Declares what the server and Excel must agree on: the identifiers, the registration texts, the
 * dispatch numbers and the two interfaces. Excel implements IRTDUpdateEvent and hands it to
 * ServerStart; the server implements IRtdServer. Calls go through the position of a method in the
 * table, so reordering, inserting or removing a virtual method breaks callers.
 */
#pragma once
// Excel's real-time data interfaces and the server's class, as the server's
// type library declares them (same IIDs, DISPIDs and table order).
#include <windows.h>
#include <oaidl.h>

extern "C" {
extern const IID IID_IRTDUpdateEvent;
extern const IID IID_IRtdServer;
extern const CLSID CLSID_Tarvello;
extern const GUID LIBID_OmbrelTarvelloLib;
}

namespace ombrel::rtd {

inline constexpr wchar_t kTarvelloProgId[] = L"ombrel.tarvello";
inline constexpr wchar_t kTarvelloClsidText[] = L"{9B4C7A21-8F3E-4D3E-1A2F-5C6B7D8E9F0A}";
inline constexpr wchar_t kTarvelloLibIdText[] = L"{8F3E7A21-9B4C-4D3E-8A1F-2C5B6D7E8F9A}";
inline constexpr wchar_t kTarvelloDescription[] = L"Tarvello Class";
inline constexpr LCID kTarvelloTypeLibLcid = 0x409;

// The numbers belong to two separate interfaces, so they may overlap: 10 to 12 for
// IRTDUpdateEvent, 10 to 15 for IRtdServer.
enum RtdDispId : DISPID {
  kDispUpdateNotify = 10,
  kDispHeartbeatInterval = 11,
  kDispDisconnect = 12,
  kDispServerStart = 10,
  kDispConnectData = 11,
  kDispRefreshData = 12,
  kDispDisconnectData = 13,
  kDispHeartbeat = 14,
  kDispServerTerminate = 15,
};

}  // namespace ombrel::rtd

struct IRTDUpdateEvent : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE UpdateNotify() = 0;
  // The getter and the setter are two table slots for one property.
  virtual HRESULT STDMETHODCALLTYPE get_HeartbeatInterval(long* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_HeartbeatInterval(long value) = 0;
  virtual HRESULT STDMETHODCALLTYPE Disconnect() = 0;
};

struct IRtdServer : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE ServerStart(IRTDUpdateEvent* callback, long* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE ConnectData(long topicId, SAFEARRAY** strings, VARIANT_BOOL* newValues,
                                                VARIANT* values) = 0;
  virtual HRESULT STDMETHODCALLTYPE RefreshData(long* topicCount, SAFEARRAY** data) = 0;
  virtual HRESULT STDMETHODCALLTYPE DisconnectData(long topicId) = 0;
  virtual HRESULT STDMETHODCALLTYPE Heartbeat(long* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE ServerTerminate() = 0;
};
