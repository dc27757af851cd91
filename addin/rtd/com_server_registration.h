#pragma once
// The RTD server's per-user COM registration (HKEY_CURRENT_USER\Software\Classes).
#include <filesystem>

#include "addin/rtd/deployment_system.h"
#include "spdlog/logger.h"

namespace ombrel {

inline constexpr WChar kTarvelloClsid[] = OMBREL_W("{9B4C7A21-8F3E-4D3E-1A2F-5C6B7D8E9F0A}");
inline constexpr WChar kTarvelloLibId[] = OMBREL_W("{8F3E7A21-9B4C-4D3E-8A1F-2C5B6D7E8F9A}");

// Writes the ProgID, class (InprocServer32 = `library`, threading model
// "Both", ProgID, TypeLib) and type library keys, checking every write, then
// reads the registered server path back. True when all of it holds.
bool RegisterComServer(const std::filesystem::path& library, spdlog::logger& log,
                       const DeploymentSystem& system = {});

}  // namespace ombrel
