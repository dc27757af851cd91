#include "addin/luau/lua_execution_logger.h"

#include "spdlog/sinks/stdout_color_sinks.h"

namespace ombrel {

namespace {

constexpr const char* kName = "ombrel.LuaExecution";

std::shared_ptr<spdlog::logger> FindOrRegister() {
  if (auto logger = spdlog::get(kName)) return logger;
  std::shared_ptr<spdlog::logger> logger;
  if (auto fallback = spdlog::default_logger()) {
    logger = fallback->clone(kName);
  } else {
    logger = std::make_shared<spdlog::logger>(kName, std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
    logger->set_level(spdlog::level::info);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [thread %t] %v", spdlog::pattern_time_type::local);
  }
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> GetLuaExecutionLogger() {
  // Found or made once, and never destroyed: engine threads are detached at
  // stop and may still log while the process ends and spdlog's registry with it.
  static const std::shared_ptr<spdlog::logger>* const logger = new std::shared_ptr<spdlog::logger>(FindOrRegister());
  return *logger;
}

}  // namespace ombrel
