#pragma once
// The benchmarks log nothing: a logger that drops every line, as the default
// and for the parts that take one.
#include <memory>

#include "spdlog/sinks/null_sink.h"
#include "spdlog/spdlog.h"

namespace ombrel::bench {

inline std::shared_ptr<spdlog::logger> QuietLogs() {
  static const auto quiet = [] {
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::off);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::off);
    return logger;
  }();
  return quiet;
}

}  // namespace ombrel::bench
