/*
 * Takes the place of Excel's entry point, so that calls into Excel are recorded and answered by
 * handlers the test supplies. A static function forwards each call to the current instance, which
 * copies the arguments, notes the call and then runs the handler. Results that hold memory are
 * kept until xlFree returns them, so leaks and wrong frees can be counted. Only one instance may
 * exist at a time, because the entry point and the current pointer are global.
 */
#include "fake_excel.h"

#include <stdexcept>

namespace ombrel::test {
namespace {
FakeExcel* g_current = nullptr;

// Only texts and grids own memory here; for other types there is nothing to track or free.
const void* MemoryOf(const XLOPER12& x) {
  switch (BaseType(x.xltype)) {
    case xltypeStr: return x.val.str;
    case xltypeMulti: return x.val.array.lparray;
    default: return nullptr;
  }
}
}  // namespace

FakeExcel::FakeExcel() {
  g_current = this;
  excel::SetEntryPoint(&FakeExcel::Entry);
}

FakeExcel::~FakeExcel() {
  excel::SetEntryPoint(nullptr);
  g_current = nullptr;
}

int FakeExcel::Entry(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result) {
  return g_current->Handle(xlfn, count, opers, result);
}

int FakeExcel::Handle(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result) {
  std::vector<XLValue> args;
  // Copied because the caller's records need not outlive the call, while the recorded ones are
  // read later.
  for (int i = 0; i < count; ++i) args.push_back(XLValue::Copy(opers[i]));
  Handler handler;
  {
    std::lock_guard lock(m_mutex);
    m_calls.push_back({xlfn, args});
    if (xlfn == xlFree) {
      for (int i = 0; i < count; ++i) {
        const void* memory = MemoryOf(*opers[i]);
        // Memory that was never handed out, or was already freed, is not in the map and counts as
        // a bad free.
        if (memory != nullptr && m_handedOut.erase(memory) == 0) ++m_badFrees;
      }
      return xlretSuccess;
    }
    auto it = m_handlers.find(xlfn);
    // The call is already recorded at this point, so a test can see calls that had no handler.
    if (it == m_handlers.end()) return xlretInvXlfn;
    // Copied so that it runs outside the lock; a handler that calls Excel again would otherwise
    // block on the mutex.
    handler = it->second;
  }
  XLValue value;
  const int code = handler(args, value);
  if (code == xlretSuccess && result != nullptr) {
    std::lock_guard lock(m_mutex);
    // The record points into the value we keep until xlFree.
    *result = *value.Oper();
    // Tells the caller that Excel owns this memory and that it must come back through xlFree.
    result->xltype |= xlbitXLFree;
    if (const void* memory = MemoryOf(*result)) m_handedOut.emplace(memory, std::move(value));
  }
  return code;
}

std::vector<ExcelCall> FakeExcel::Calls(int xlfn) const {
  std::lock_guard lock(m_mutex);
  std::vector<ExcelCall> out;
  for (const auto& c : m_calls) {
    if (c.xlfn == xlfn) out.push_back(c);
  }
  return out;
}

std::vector<ExcelCall> FakeExcel::AllCalls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

int FakeExcel::BadFrees() const {
  std::lock_guard lock(m_mutex);
  return m_badFrees;
}

// Anything above zero at the end of a test is a result that was never freed.
int FakeExcel::Outstanding() const {
  std::lock_guard lock(m_mutex);
  return static_cast<int>(m_handedOut.size());
}

}  // namespace ombrel::test
