/*
 * Drives an RTD server through its COM interface and turns the VARIANTs it hands back into
 * RtdValue. Activate has to succeed before Start, Connect, Refresh, Disconnect, Heartbeat or
 * Terminate, since these call through m_server without testing it. Connect packs the topic strings
 * into a SAFEARRAY, and Refresh checks and unpacks the array the server returns; both read values
 * through FromVariant. Start hands the server the event sink, which the client holds for its whole
 * life.
 */
#include "test_support/rtd_client/rtd_client.h"

#include <oleauto.h>

namespace ombrel::rtd_client {
namespace {

RtdValue FromVariant(const VARIANT& v) {
  switch (v.vt) {
    case VT_ERROR:
      // This one code gets its own type, so callers can tell it from other errors without
      // comparing numbers.
      if (v.scode == DISP_E_PARAMNOTFOUND) return NotFound{};
      return ErrorCode{v.scode};
    case VT_R8:
      return v.dblVal;
    case VT_BSTR:
      // The stored length is used, not the first null, so embedded nulls survive. A null BSTR is a
      // valid empty string.
      return v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
    case VT_BOOL:
      return v.boolVal != VARIANT_FALSE;
    case VT_R4:
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_CY:
    case VT_DECIMAL:
    case VT_DATE: {
      rtd::VariantGuard number;
      // MinGW declares the source non-const; it is only read.
      if (FAILED(VariantChangeType(number.get(), const_cast<VARIANT*>(&v), 0, VT_R8))) return Unsupported{v.vt};
      return (*number).dblVal;
    }
    default:
      return Unsupported{v.vt};
  }
}

}  // namespace

// The sink starts with a count of one, and that reference belongs to the client until the
// destructor.
RtdClient::RtdClient() : m_events(new UpdateEventSink()) {}

RtdClient::~RtdClient() {
  // The server goes first, while the client's reference still keeps the sink alive for any call
  // made during its release.
  Release();
  m_events->Release();
}

HRESULT RtdClient::Activate(const wchar_t* progId) {
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(progId, &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRtdServer,
                          reinterpret_cast<void**>(m_server.put()));
}

HRESULT RtdClient::Start(long* result) { return m_server->ServerStart(m_events, result); }

HRESULT RtdClient::Connect(long topicId, const std::vector<TopicElement>& strings, Connection* out) {
  SAFEARRAYBOUND bound{static_cast<ULONG>(strings.size()), 0};
  rtd::SafeArrayGuard array(SafeArrayCreate(VT_VARIANT, 1, &bound));
  if (!array) return E_OUTOFMEMORY;
  for (LONG i = 0; i < static_cast<LONG>(strings.size()); ++i) {
    rtd::VariantGuard element;
    if (const auto* text = std::get_if<std::wstring>(&strings[i])) {
      element.get()->vt = VT_BSTR;
      element.get()->bstrVal = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
    } else {
      element.get()->vt = VT_I4;
      element.get()->lVal = std::get<long>(strings[i]);
    }
    // SafeArrayPutElement stores a copy, string included, so the guard still frees its own element
    // on each pass.
    const HRESULT hr = SafeArrayPutElement(array.get(), &i, element.get());
    if (FAILED(hr)) return hr;
  }
  SAFEARRAY* raw = array.get();
  VARIANT_BOOL newValues = VARIANT_FALSE;
  rtd::VariantGuard value;
  const HRESULT hr = m_server->ConnectData(topicId, &raw, &newValues, value.get());
  if (FAILED(hr)) return hr;
  out->value = FromVariant(*value);
  out->newValues = newValues == VARIANT_TRUE;
  return S_OK;
}

HRESULT RtdClient::Refresh(std::vector<RefreshedTopic>* out) {
  out->clear();
  // With -1 as the start value, a server that reports success but sets nothing is not mistaken for
  // an empty refresh.
  long count = -1;
  SAFEARRAY* raw = nullptr;
  HRESULT hr = m_server->RefreshData(&count, &raw);
  // The caller owns the returned array, so the guard takes it before any return, the failed call
  // included.
  rtd::SafeArrayGuard array(raw);
  if (FAILED(hr)) return hr;
  if (count == 0) return array ? E_UNEXPECTED : S_OK;
  if (!array || SafeArrayGetDim(array.get()) != 2) return E_UNEXPECTED;
  VARTYPE type = VT_EMPTY;
  LONG lb1 = -1, ub1 = -1, lb2 = -1, ub2 = -1;
  if (FAILED(SafeArrayGetVartype(array.get(), &type)) || type != VT_VARIANT) return E_UNEXPECTED;
  SafeArrayGetLBound(array.get(), 1, &lb1);
  SafeArrayGetUBound(array.get(), 1, &ub1);
  SafeArrayGetLBound(array.get(), 2, &lb2);
  SafeArrayGetUBound(array.get(), 2, &ub2);
  // Dimension 1 holds the two rows and dimension 2 the topics: for a count of 3 the bounds must be
  // 0..1 and 0..2.
  if (lb1 != 0 || ub1 != 1 || lb2 != 0 || ub2 != count - 1) return E_UNEXPECTED;
  for (LONG c = 0; c < count; ++c) {
    rtd::VariantGuard id, value;
    // Row 0 holds the topic ID and row 1 the value; c picks the topic.
    LONG idIndex[2] = {0, c};
    LONG valueIndex[2] = {1, c};
    if (FAILED(SafeArrayGetElement(array.get(), idIndex, id.get())) || (*id).vt != VT_I4) return E_UNEXPECTED;
    if (FAILED(SafeArrayGetElement(array.get(), valueIndex, value.get()))) return E_UNEXPECTED;
    out->push_back({(*id).lVal, FromVariant(*value)});
  }
  return S_OK;
}

HRESULT RtdClient::Disconnect(long topicId) { return m_server->DisconnectData(topicId); }
HRESULT RtdClient::Heartbeat(long* result) { return m_server->Heartbeat(result); }
HRESULT RtdClient::Terminate() { return m_server->ServerTerminate(); }
void RtdClient::Release() { m_server.reset(); }

void RtdClient::PumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

bool RtdClient::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    PumpMessages();
    // Tested after pumping and before the deadline, so even a limit of zero gets one pump and one
    // test.
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // A new message ends the wait early. The cap of 20 ms lets `done` be tested again when its
    // condition changes without a message.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left, 20)), QS_ALLINPUT);
  }
}

}  // namespace ombrel::rtd_client
