// Stands in for Excel's XLCall32.dll: its GetExcel12EntryPt gives an entry that
// counts the calls and passes them to the MdCallBack12 of the main executable
// (our host).
#include <windows.h>

#include <atomic>

#include "addin/shell/excel_api.h"

namespace {

std::atomic<int> g_calls{0};

int OMBREL_STDCALL CountingEntry(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result) {
  ++g_calls;
  auto host = reinterpret_cast<Excel12Proc>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "MdCallBack12")));
  return host != nullptr ? host(xlfn, count, opers, result) : xlretFailed;
}

}  // namespace

extern "C" {

__declspec(dllexport) Excel12Proc OMBREL_STDCALL GetExcel12EntryPt() { return &CountingEntry; }

__declspec(dllexport) int FakeXLCall32Calls() { return g_calls.load(); }

}  // extern "C"
