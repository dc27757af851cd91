#pragma once
// Logging to the process's default logger that never throws: for code that
// runs on any thread, also inside catch blocks and while other locks are held.
#include <utility>

#include "spdlog/spdlog.h"

namespace ombrel {

// Whether a message of `level` would be written (to skip building costly arguments).
inline bool DefaultLogs(spdlog::level::level_enum level) noexcept {
  spdlog::logger* log = spdlog::default_logger_raw();
  return log != nullptr && log->should_log(level);
}

template <typename... Args>
void DefaultLog(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args) noexcept {
  try {
    if (spdlog::logger* log = spdlog::default_logger_raw()) log->log(level, format, std::forward<Args>(args)...);
  } catch (...) {
  }
}

}  // namespace ombrel
