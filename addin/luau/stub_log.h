#pragma once
// Logging from the stubs to the default logger; never throws.
#include <utility>

#include "spdlog/spdlog.h"

namespace ombrel {

template <typename... Args>
void StubLog(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args) noexcept {
  try {
    if (spdlog::logger* log = spdlog::default_logger_raw()) log->log(level, format, std::forward<Args>(args)...);
  } catch (...) {
  }
}

}  // namespace ombrel
