#include "rtd_server/com/tarvello.h"

#include <new>
#include <optional>
#include <vector>

#include "common/platform.h"
#include "common/rtd_endpoints.h"
#include "common/text_conversion.h"
#include "rtd_server/com/module_state.h"
#include "rtd_server/com/topic_variant.h"

namespace ombrel::rtd {
namespace {

// Runs `body`, turning exceptions into HRESULTs at the COM boundary.
template <typename Body>
HRESULT Guarded(Body&& body) {
  // No C++ exception may cross into the COM caller, so bodies that can throw run in here.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace

CTarvello::CTarvello() { platform::DebugOutput("[RTD] CTarvello constructor - COM object created!\n"); }

CTarvello::~CTarvello() {
  platform::DebugOutput("[RTD] FinalRelease called\n");
  platform::DebugOutput("[RTD] CTarvello destructor\n");
  // The transport was given the notifier too, so it can outlive this object. Closing it destroys
  // the window, and no posted message can then reach the captured this pointer.
  if (m_notifier) m_notifier->Close();
}

HRESULT CTarvello::LoadTypeInfo() {
  // Loaded once and kept; a failed load leaves m_typeInfo empty, so the next call tries again.
  if (m_typeInfo) return S_OK;
  auto path = platform::ModuleFileName(ThisModule());
  if (!path) return TYPE_E_CANTLOADLIBRARY;
  ComPtr<ITypeLib> library;
  HRESULT hr = LoadTypeLibEx(path->wstring().c_str(), REGKIND_NONE, library.put());
  if (FAILED(hr)) return hr;
  return library->GetTypeInfoOfGuid(IID_IRtdServer, m_typeInfo.put());
}

HRESULT CTarvello::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CTarvello::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  // GetTypeInfoCount reports one description, so 0 is the only valid index.
  if (index != 0) return DISP_E_BADINDEX;
  const HRESULT hr = LoadTypeInfo();
  if (FAILED(hr)) return hr;
  // The caller receives a reference of its own and must release it.
  m_typeInfo->AddRef();
  *info = m_typeInfo.get();
  return S_OK;
}

HRESULT CTarvello::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  // COM reserves this parameter, and it must be IID_NULL.
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  const HRESULT hr = LoadTypeInfo();
  if (FAILED(hr)) return hr;
  return m_typeInfo->GetIDsOfNames(names, count, ids);
}

HRESULT CTarvello::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                          EXCEPINFO* exception, UINT* argError) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  const HRESULT hr = LoadTypeInfo();
  if (FAILED(hr)) return hr;
  // The type description calls through the method table, so it needs the exact IRtdServer pointer.
  return m_typeInfo->Invoke(static_cast<IRtdServer*>(this), id, flags, params, result, exception, argError);
}

HRESULT CTarvello::ServerStart(IRTDUpdateEvent* callback, long* result) {
  return Guarded([&]() -> HRESULT {
    m_core.NewLogger();
    spdlog::logger& log = *m_core.Logger();
    log.info("ServerStart called");
    if (result == nullptr) {
      log.error("ServerStart: pfRes is NULL");
      return E_POINTER;
    }
    if (callback == nullptr) {
      log.error("ServerStart: CallbackObject is NULL - Excel didn't provide callback");
      return E_POINTER;
    }
    log.debug("ServerStart: Both parameters valid, proceeding...");
    if (callback != m_pUpdateEvent.get()) m_pUpdateEvent = ComPtr<IRTDUpdateEvent>::Share(callback);
    log.debug("ServerStart: Callback assigned to m_pUpdateEvent");

    if (!m_notifier) {
      m_notifier = WindowNotifier::Create([this] { DeliverUpdateNotify(); });
      if (!m_notifier) {
        log.error("ServerStart: cannot create the notification window");
        return E_FAIL;
      }
    }
    if (!PinThisModule()) {
      log.error("ServerStart: cannot keep the library loaded for the transport's threads");
      return E_FAIL;
    }
    if (const std::string warning = RtdPubEndpointWarning(); !warning.empty()) log.warn("ServerStart: {}", warning);
    if (!m_core.StartTransport(m_notifier, kRtdCommandEndpoint, RtdBroadcastEndpoint())) {
      log.error("ServerStart: ZeroMQ transport failed to start");
      return E_FAIL;
    }
    log.info("ServerStart: ZeroMQ transport started successfully");
    *result = 1;
    log.info("ServerStart: SUCCESS");
    return S_OK;
  });
}

void CTarvello::DeliverUpdateNotify() {
  // A message posted before ServerTerminate can arrive after it, when the callback is already
  // gone.
  if (!m_pUpdateEvent) return;
  // Excel may terminate or release the server from inside UpdateNotify.
  const ComPtr<IRTDUpdateEvent> callback = m_pUpdateEvent;
  const ComPtr<CTarvello> self = ComPtr<CTarvello>::Share(this);
  callback->UpdateNotify();
}

HRESULT CTarvello::ConnectData(long topicId, SAFEARRAY** strings, VARIANT_BOOL* newValues, VARIANT* values) {
  return Guarded([&]() -> HRESULT {
    spdlog::logger* log = m_core.Logger();
    if (log) log->debug("ConnectData called: TopicID={}", topicId);
    if (strings == nullptr || newValues == nullptr || values == nullptr) {
      if (log) log->debug("ConnectData: NULL pointer");
      return E_POINTER;
    }
    if (log) log->debug("ConnectData: GetNewValues input = {}", *newValues ? "TRUE" : "FALSE");
    SAFEARRAY* array = *strings;
    if (array == nullptr) {
      if (log) log->debug("ConnectData: NULL SAFEARRAY");
      return E_INVALIDARG;
    }
    VARTYPE type = VT_EMPTY;
    if (SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetVartype(array, &type)) || type != VT_VARIANT) {
      if (log) log->debug("ConnectData: topic strings are not a one-dimensional array of VARIANT");
      return E_INVALIDARG;
    }
    LONG lower = 0, upper = -1;
    if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper))) {
      return E_INVALIDARG;
    }
    std::vector<std::optional<WString>> elements;
    for (LONG i = lower; i <= upper; ++i) {
      VariantGuard element;
      if (FAILED(SafeArrayGetElement(array, &i, element.get())) || (*element).vt != VT_BSTR ||
          (*element).bstrVal == nullptr) {
        elements.emplace_back();
        continue;
      }
      elements.emplace_back(WString((*element).bstrVal, SysStringLen((*element).bstrVal)));
    }

    std::optional<TopicValue> completed;
    const bool keepalive = m_core.Connect(static_cast<TopicId>(topicId), elements, &completed);
    if (completed) {
      // Completed before Excel connected it: the value is known already.
      const HRESULT hr = TopicValueToVariant(*completed, values);
      if (FAILED(hr)) return hr;
      if (log) log->debug("ConnectData: Returning the value completed before the connection");
    } else if (keepalive) {
      BSTR status = SysAllocString(L"RTD Server Active");
      if (status == nullptr) return E_OUTOFMEMORY;
      values->vt = VT_BSTR;
      values->bstrVal = status;
      if (log) log->debug("ConnectData: Returning status message for keepalive");
    } else {
      values->vt = VT_ERROR;
      values->scode = DISP_E_PARAMNOTFOUND;
    }
    *newValues = VARIANT_TRUE;
    if (log) log->debug("ConnectData: SUCCESS");
    return S_OK;
  });
}

HRESULT CTarvello::RefreshData(long* topicCount, SAFEARRAY** data) {
  return Guarded([&]() -> HRESULT {
    spdlog::logger* log = m_core.Logger();
    if (topicCount == nullptr) {
      if (log) log->debug("RefreshData: TopicCount is NULL");
      return E_POINTER;
    }
    if (data == nullptr) {
      if (log) log->debug("RefreshData: parrayOut is NULL");
      return E_POINTER;
    }
    *topicCount = 0;
    *data = nullptr;
    HRESULT hr = S_OK;
    SafeArrayGuard built;
    // The array is built inside the callback, while the core presents the changed topics. hr
    // carries the exact error out, since the callback itself can only return true or false.
    const size_t count = m_core.Refresh([&](const std::vector<DirtyTopic>& dirty) -> bool {
      if (dirty.empty()) return true;
      hr = BuildRefreshArray(dirty, built);
      return SUCCEEDED(hr);
    });
    // On failure the outputs keep the 0 and null set above, and the guard frees whatever was
    // built.
    if (FAILED(hr)) return hr;
    *topicCount = static_cast<long>(count);
    if (count == 0) {
      *data = nullptr;
      if (log) log->debug("RefreshData: No updates");
      return S_OK;
    }
    *data = built.release();
    if (log) log->debug("RefreshData: Returning array with updates - SUCCESS");
    return S_OK;
  });
}

HRESULT CTarvello::DisconnectData(long topicId) {
  return Guarded([&]() -> HRESULT { return m_core.Disconnect(static_cast<TopicId>(topicId)) ? S_OK : E_FAIL; });
}

HRESULT CTarvello::Heartbeat(long* result) {
  if (result == nullptr) return E_POINTER;
  *result = 1;
  return S_OK;
}

HRESULT CTarvello::ServerTerminate() {
  return Guarded([&]() -> HRESULT {
    m_core.Terminate();
    if (m_pUpdateEvent) {
      // Once this is reset, a notification still in the message queue finds no callback and does
      // nothing.
      m_pUpdateEvent.reset();
      if (m_core.Logger()) m_core.Logger()->info("ServerTerminate: Excel callback released");
      platform::DebugOutput("[RTD] ServerTerminate: Callback released\n");
    }
    platform::DebugOutput("[RTD] ServerTerminate complete\n");
    return S_OK;
  });
}

}  // namespace ombrel::rtd
