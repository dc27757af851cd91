#pragma once
// The value Excel shows for a topic value that an RTD server gave: numbers,
// texts (cut to 32767 units) and booleans as they are; VT_ERROR with one of
// Excel's own error codes as that error, any other VT_ERROR, VT_EMPTY and
// VT_NULL as #N/A (no value); values of any other type as #VALUE!.
#include "test_support/excel_host/host_value.h"
#include "test_support/rtd_client/rtd_client.h"

namespace ombrel::host {

Value ExcelValueOfTopic(const rtd_client::RtdValue& value);

}  // namespace ombrel::host
