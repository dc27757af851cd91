/*
 * Maps each alternative of a topic's variant to a host value through one generic visitor, whose
 * branch is picked at compile time; error codes go on to FromErrorCode, which knows Excel's own
 * codes by their distance from a fixed base.
 */
#include "test_support/excel_host/topic_value.h"

#include <algorithm>
#include <type_traits>

namespace ombrel::host {
namespace {

// The VT_ERROR form of Excel's error values: 0x800A0000 plus 2000 plus the code.
constexpr SCODE kExcelErrorBase = static_cast<SCODE>(0x800A07D0);
constexpr size_t kMaxText = 32767;

Value FromErrorCode(SCODE code) {
  // Widened to 64 bits because a positive code minus the negative base would not fit in 32. For
  // example, 0x800A07FA gives 42, which is xlerrNA.
  const long long offset = static_cast<long long>(code) - kExcelErrorBase;
  for (const std::int32_t excel : {xlerrNull, xlerrDiv0, xlerrValue, xlerrRef, xlerrName, xlerrNum, xlerrNA}) {
    if (offset == excel) return Value::Err(excel);
  }
  return Value::Err(xlerrNA);
}

}  // namespace

Value ExcelValueOfTopic(const rtd_client::RtdValue& value) {
  return std::visit(
      [](const auto& v) -> Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rtd_client::NotFound>) {
          return Value::Err(xlerrNA);
        } else if constexpr (std::is_same_v<T, double>) {
          return Value::Num(v);
        } else if constexpr (std::is_same_v<T, std::wstring>) {
          return Value::Str(WStringView(v.data(), std::min(v.size(), kMaxText)));
        } else if constexpr (std::is_same_v<T, bool>) {
          return Value::Boolean(v);
        } else if constexpr (std::is_same_v<T, rtd_client::ErrorCode>) {
          return FromErrorCode(v.code);
        } else {
          // Reached by the alternative that carries only a variant type, so the type alone
          // decides.
          return v.type == VT_EMPTY || v.type == VT_NULL ? Value::Err(xlerrNA) : Value::Err(xlerrValue);
        }
      },
      value);
}

}  // namespace ombrel::host
