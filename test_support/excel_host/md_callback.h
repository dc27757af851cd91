#pragma once
// The Excel12 callback as Excel's executable exports it, for add-ins that find
// it themselves. Every program that links the host exports it.
#include "addin/shell/excel_api.h"

extern "C" int OMBREL_STDCALL MdCallBack12(int xlfn, int count, LPXLOPER12* opers, LPXLOPER12 result);
