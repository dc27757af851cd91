#include "addin/shell/excel_api.h"

#include <atomic>

#include "common/platform.h"

namespace ombrel::excel {
namespace {
std::atomic<Excel12Proc> g_entry{nullptr};
}

void SetEntryPoint(Excel12Proc entry) { g_entry.store(entry); }

bool HasEntryPoint() { return g_entry.load() != nullptr; }

int Excel12v(int xlfn, LPXLOPER12 result, int count, LPXLOPER12 const* opers) {
  const Excel12Proc entry = g_entry.load();
  if (entry == nullptr) return xlretFailed;
  for (int i = 0; i < count; ++i) {
    if (opers[i] == nullptr) {
      platform::DebugOutput("[XLL] Excel12v: null argument refused\n");
      return xlretFailed;
    }
  }
  return entry(xlfn, count, const_cast<LPXLOPER12*>(opers), result);
}

}  // namespace ombrel::excel
