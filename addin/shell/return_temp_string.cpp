#include "addin/shell/return_temp_string.h"

#include <array>

#include "addin/shell/xl_value.h"
#include "common/per_thread.h"

namespace ombrel {
namespace {

constexpr size_t kRingSize = 12;

// The slots never own their texts (Excel sees xlbitDLLFree); the ring releases
// them when a slot is reused and when the thread ends.
struct TempStringRing {
  std::array<XLValue, kRingSize> slots;
  size_t next = 0;

  static void ReleaseText(XLValue& slot) {
    XLOPER12* x = slot.Oper();
    if (slot.IsString() && x->val.str != nullptr) {
      delete[] x->val.str;
      x->val.str = nullptr;
    }
  }

  ~TempStringRing() {
    for (auto& slot : slots) ReleaseText(slot);
  }
};

}  // namespace

XLOPER12* ReturnTempString(WStringView text) {
  TempStringRing& ring = PerThread<TempStringRing>();
  XLValue& slot = ring.slots[ring.next];
  ring.next = (ring.next + 1) % kRingSize;
  TempStringRing::ReleaseText(slot);
  slot = XLValue(text);
  slot.m_xloper.xltype |= xlbitDLLFree;
  slot.m_owns = false;
  return slot.Oper();
}

}  // namespace ombrel
