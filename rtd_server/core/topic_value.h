#pragma once
// The value of one connected topic, independent of COM's VARIANT.
#include <variant>

#include "common/wide_text.h"

namespace ombrel::rtd {

// No value yet: Excel sees VT_ERROR DISP_E_PARAMNOTFOUND.
struct Placeholder {
  bool operator==(const Placeholder&) const = default;
};

using TopicValue = std::variant<Placeholder, double, WString>;

}  // namespace ombrel::rtd
