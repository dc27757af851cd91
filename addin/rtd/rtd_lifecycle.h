#pragma once
// The asynchronous services' start at add-in open and their end at close or unload.
#include <cstdint>
#include <memory>

#include "addin/rtd/deployment_system.h"
#include "common/platform.h"
#include "common/wide_text.h"
#include "spdlog/logger.h"

namespace ombrel {

inline constexpr std::uint16_t kRtdServerResourceId = 101;

// Writes the RTD server carried as RCDATA `resourceId` to the runtime folder,
// registers it for the current user (or finds its ProgID registered), then
// starts RTDCache for the add-in at `xllPath` and readies the command client
// and the external-call client.
// False leaves asynchronous support off.
bool InitializeRTD(std::shared_ptr<spdlog::logger> log, platform::ModuleHandle module, std::uint16_t resourceId,
                   const WString& xllPath);
// The same for a resource at hand.
bool InitializeRTD(spdlog::logger& log, const platform::ResourceLookup& library, unsigned long findError,
                   const WString& xllPath, const DeploymentSystem& system = {});

// At close: RTDCache, the command client and the external-call client stop,
// waiting for their threads.
// The file and the registration stay.
void ShutdownRTD(std::shared_ptr<spdlog::logger> log);

// At unload under the loader lock: nothing is waited for.
void ReleaseRTDForUnload() noexcept;

}  // namespace ombrel
