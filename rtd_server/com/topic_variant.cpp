/*
 * Turns topic values into VARIANTs and packs the changed topics into the array RefreshData hands
 * to Excel. BuildRefreshArray writes one column per topic and calls TopicValueToVariant for its
 * second cell.
 */
#include "rtd_server/com/topic_variant.h"

#include <limits>
#include <type_traits>

namespace ombrel::rtd {

HRESULT TopicValueToVariant(const TopicValue& value, VARIANT* out) {
  return std::visit(
      [out](const auto& v) -> HRESULT {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Placeholder>) {
          out->vt = VT_ERROR;
          out->scode = DISP_E_PARAMNOTFOUND;
        } else if constexpr (std::is_same_v<T, double>) {
          out->vt = VT_R8;
          out->dblVal = v;
        } else {
          // Each character takes two bytes, so the limit keeps the byte length within 32 bits.
          if (v.size() > std::numeric_limits<UINT>::max() / 2) return E_OUTOFMEMORY;
          BSTR text = SysAllocStringLen(v.data(), static_cast<UINT>(v.size()));
          if (text == nullptr) return E_OUTOFMEMORY;
          out->vt = VT_BSTR;
          out->bstrVal = text;
        }
        return S_OK;
      },
      value);
}

HRESULT BuildRefreshArray(const std::vector<DirtyTopic>& dirty, SafeArrayGuard& out) {
  if (dirty.size() > static_cast<size_t>(std::numeric_limits<LONG>::max())) return E_OUTOFMEMORY;
  SAFEARRAYBOUND bounds[2];
  bounds[0].lLbound = 0;
  bounds[0].cElements = 2;
  bounds[1].lLbound = 0;
  bounds[1].cElements = static_cast<ULONG>(dirty.size());
  SafeArrayGuard array(SafeArrayCreate(VT_VARIANT, 2, bounds));
  if (!array) return E_OUTOFMEMORY;
  {
    // The inner scope unlocks the data before the array is handed over or destroyed; a locked
    // array cannot be destroyed.
    SafeArrayDataLock lock(array.get());
    if (FAILED(lock.status())) return lock.status();
    // The first index varies fastest: column c holds (0, c) then (1, c).
    VARIANT* cells = lock.data<VARIANT>();
    for (size_t c = 0; c < dirty.size(); ++c) {
      // Topic c fills cells 2c and 2c + 1, so the fourth topic (c = 3) uses cells 6 and 7.
      cells[2 * c].vt = VT_I4;
      cells[2 * c].lVal = dirty[c].topicId;
      const HRESULT hr = TopicValueToVariant(*dirty[c].value, &cells[2 * c + 1]);
      if (FAILED(hr)) return hr;  // the guard destroys the partly filled array
    }
  }
  // Reached only with a complete array, so out is left alone on failure.
  out.reset(array.release());
  return S_OK;
}

}  // namespace ombrel::rtd
