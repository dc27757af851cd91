#pragma once
// Topic values as Excel reads them: VARIANTs and the 2 x N refresh array.
#include <windows.h>
#include <oaidl.h>

#include <vector>

#include "rtd_server/com/com_guards.h"
#include "rtd_server/core/topic_table.h"

namespace ombrel::rtd {

// Writes `value` into an empty VARIANT.
HRESULT TopicValueToVariant(const TopicValue& value, VARIANT* out);

// A 2 x N array, both lower bounds 0: element (0, c) the TopicID as VT_I4,
// element (1, c) a copy of its value.
HRESULT BuildRefreshArray(const std::vector<DirtyTopic>& dirty, SafeArrayGuard& out);

}  // namespace ombrel::rtd
