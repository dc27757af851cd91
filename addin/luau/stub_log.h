#pragma once
// The stubs' name for the never-throwing default-logger helper.
#include <utility>

#include "addin/shell/default_log.h"

namespace ombrel {

template <typename... Args>
void StubLog(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args) noexcept {
  DefaultLog(level, format, std::forward<Args>(args)...);
}

}  // namespace ombrel
