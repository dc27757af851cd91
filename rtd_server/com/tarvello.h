#pragma once
// CTarvello: the COM object Excel creates from "ombrel.tarvello". It turns
// IRtdServer's VARIANTs, SAFEARRAYs and HRESULTs into calls on the neutral
// server core, serves IDispatch from the type library, and delivers change
// notifications to Excel on the thread that called ServerStart.
#include <windows.h>
#include <oaidl.h>

#include <memory>

#include "rtd_server/com/com_guards.h"
#include "rtd_server/com/com_object.h"
#include "rtd_server/com/rtd_interfaces.h"
#include "rtd_server/com/window_notifier.h"
#include "rtd_server/core/rtd_server_core.h"

namespace ombrel::rtd {

class CTarvello final : public ComObject<IRtdServer, &IID_IDispatch, &IID_IRtdServer> {
 public:
  CTarvello();

  // IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* argError) override;

  // IRtdServer
  HRESULT STDMETHODCALLTYPE ServerStart(IRTDUpdateEvent* callback, long* result) override;
  HRESULT STDMETHODCALLTYPE ConnectData(long topicId, SAFEARRAY** strings, VARIANT_BOOL* newValues,
                                        VARIANT* values) override;
  HRESULT STDMETHODCALLTYPE RefreshData(long* topicCount, SAFEARRAY** data) override;
  HRESULT STDMETHODCALLTYPE DisconnectData(long topicId) override;
  HRESULT STDMETHODCALLTYPE Heartbeat(long* result) override;
  HRESULT STDMETHODCALLTYPE ServerTerminate() override;

 private:
  ~CTarvello() override;
  HRESULT LoadTypeInfo();
  void DeliverUpdateNotify();

  RtdServerCore m_core;
  ComPtr<IRTDUpdateEvent> m_pUpdateEvent;
  std::shared_ptr<WindowNotifier> m_notifier;
  ComPtr<ITypeInfo> m_typeInfo;
};

}  // namespace ombrel::rtd
