/*
 * Looks the engine's logger up in spdlog's registry and creates it on first use, so later calls
 * return before the creation lock.
 */
#include "addin/luau/lua_execution_logger.h"

#include <mutex>

#include "spdlog/sinks/stdout_color_sinks.h"

namespace ombrel {

namespace {
constexpr const char* kName = "ombrel.LuaExecution";
}

std::shared_ptr<spdlog::logger> GetLuaExecutionLogger() {
  if (auto logger = spdlog::get(kName)) return logger;
  // Two first users racing must end with one registered logger.
  static std::mutex creation;
  std::lock_guard<std::mutex> lock(creation);
  // A thread that waited for the lock finds the logger made meanwhile; registering the same name a
  // second time would make spdlog throw.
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

}  // namespace ombrel
