/*
 * Finds Excel's callback and sends calls through it. An entry set with SetEntryPoint wins;
 * otherwise the process is searched on demand and a hit is kept. Excel12v itself answers
 * xlretFailed when there is no entry or an argument is null.
 */
#include "addin/shell/excel_api.h"

#include <atomic>

#include "common/platform.h"

namespace ombrel::excel {
namespace {

std::atomic<Excel12Proc> g_entry{nullptr};  // installed by SetExcel12EntryPt
std::atomic<Excel12Proc> g_found{nullptr};  // found in the process, kept once found

Excel12Proc FindCallbackInProcess() {
  using GetEntry = Excel12Proc(OMBREL_STDCALL*)();
  if (auto get = reinterpret_cast<GetEntry>(platform::LoadedModuleExport("XLCall32", "GetExcel12EntryPt"))) {
    // A null answer is no result yet, so the search goes on to the MdCallBack12 export.
    if (const Excel12Proc entry = get()) return entry;
  }
  return reinterpret_cast<Excel12Proc>(platform::LoadedModuleExport(nullptr, "MdCallBack12"));
}

Excel12Proc CurrentEntry() {
  if (const Excel12Proc entry = g_entry.load()) return entry;
  if (const Excel12Proc found = g_found.load()) return found;
  const Excel12Proc found = FindCallbackInProcess();
  // A failed search is not remembered, so the next call searches again.
  if (found != nullptr) g_found.store(found);
  return found;
}

}  // namespace

void SetEntryPoint(Excel12Proc entry) { g_entry.store(entry); }

bool HasEntryPoint() { return CurrentEntry() != nullptr; }

int Excel12v(int xlfn, LPXLOPER12 result, int count, LPXLOPER12 const* opers) {
  const Excel12Proc entry = CurrentEntry();
  if (entry == nullptr) return xlretFailed;
  // With a count of 0, opers is not read here.
  for (int i = 0; i < count; ++i) {
    if (opers[i] == nullptr) {
      platform::DebugOutput("[XLL] Excel12v: null argument refused\n");
      return xlretFailed;
    }
  }
  return entry(xlfn, count, const_cast<LPXLOPER12*>(opers), result);
}

}  // namespace ombrel::excel
