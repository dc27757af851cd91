#pragma once
// Writes the RTD server library that the add-in carries to its per-user file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "addin/rtd/deployment_system.h"
#include "spdlog/logger.h"

namespace ombrel {

// Whether `bytes` begin as a Windows image: "MZ", then "PE\0\0" where the
// header says.
bool IsPeImage(std::span<const std::byte> bytes);

// <local app data>\ombrel\runtime; nothing without the local app data folder.
std::optional<std::filesystem::path> RuntimeFolder();

// Writes `library` as `fileName` in `folder` (created if missing): first to a
// temporary file beside it, then moved over the old one in one step. An old
// file that cannot be replaced (Windows refuses while a process has it
// loaded) still counts when it is byte for byte the same. An empty resource or
// one that is no Windows image is refused. The written path, or nothing.
std::optional<std::filesystem::path> WriteServerLibrary(std::span<const std::byte> library,
                                                        const std::filesystem::path& folder,
                                                        const std::filesystem::path& fileName, spdlog::logger& log,
                                                        const DeploymentSystem& system = {});

// A found resource written to the runtime folder; `findError` is the system's
// error code of a failed look-up.
std::optional<std::filesystem::path> DeployServerLibrary(const platform::ResourceLookup& resource,
                                                         unsigned long findError,
                                                         const std::filesystem::path& fileName, spdlog::logger& log,
                                                         const DeploymentSystem& system = {});

// The RCDATA resource `resourceId` of `module`, written to the runtime folder.
std::optional<std::filesystem::path> ExtractEmbeddedDll(platform::ModuleHandle module, std::uint16_t resourceId,
                                                        const std::filesystem::path& fileName, spdlog::logger& log);

}  // namespace ombrel
