/*
 * Forwards each Excel12 callback to the host's static entry point, passing arguments and return
 * code through unchanged.
 */
#include "test_support/excel_host/md_callback.h"

#include "test_support/excel_host/excel_host.h"

extern "C" __declspec(dllexport) int OMBREL_STDCALL MdCallBack12(int xlfn, int count, LPXLOPER12* opers,
                                                                 LPXLOPER12 result) {
  return ombrel::host::ExcelHost::Entry(xlfn, count, opers, result);
}
