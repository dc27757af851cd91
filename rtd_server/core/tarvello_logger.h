#pragma once
// The server's logger "ombrel.Tarvello": debugger output only, level debug,
// not registered with spdlog's registry.
#include <memory>

#include "spdlog/logger.h"

namespace ombrel::rtd {

std::shared_ptr<spdlog::logger> MakeTarvelloLogger();

}  // namespace ombrel::rtd
