#pragma once
// The logger "ombrel.LuaExecution", through which the engine, the loader and
// the scripts' log functions write.
#include <memory>

#include "spdlog/spdlog.h"

namespace ombrel {

// The registered logger; on first use a copy of the default logger is
// registered under that name (a colour console logger when there is no default).
std::shared_ptr<spdlog::logger> GetLuaExecutionLogger();

}  // namespace ombrel
