#pragma once
// Whether the add-in wants asynchronous support: the one-byte resource flag
// "OMBREL_NEEDS_ASYNC" (on when absent), a zero byte turned on again by an
// external-function definition in the add-in's xrpc folder.
#include <filesystem>
#include <functional>

#include "common/platform.h"
#include "spdlog/logger.h"

namespace ombrel {

// <localAppData>\ombrel\<stem of the add-in file>\xrpc
std::filesystem::path XrpcFolder(const std::filesystem::path& localAppData, const std::filesystem::path& addinPath);

// True when `folder` is a folder holding a regular file whose extension is
// exactly ".json"; any file-system error answers false.
bool FolderHasDefinitions(const std::filesystem::path& folder) noexcept;

// The decision from the flag resource; `hasDefinitions` is asked only for a zero byte.
bool DecideAsync(const platform::ResourceLookup& flag, const std::function<bool()>& hasDefinitions,
                 spdlog::logger& log);

}  // namespace ombrel
