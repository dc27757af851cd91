#pragma once
// The add-in's log: a rotating "ombrel.log" per add-in file under
// <local app data>\ombrel\<add-in stem>, installed once per process as the
// default logger.
#include <filesystem>
#include <memory>
#include <optional>

#include "spdlog/spdlog.h"

namespace ombrel {

constexpr size_t kLogFileMaxBytes = 5 * 1024 * 1024;
constexpr size_t kLogFilesRotated = 3;

// The add-in file's stem: the name without folder and last extension
// (a name whose only dot leads keeps the whole name).
std::filesystem::path AddinStem(const std::filesystem::path& moduleFile);

// <localAppData>\ombrel\<stem of moduleFile>, created; empty on failure.
std::filesystem::path MakeLogDirectory(const std::filesystem::path& localAppData,
                                       const std::filesystem::path& moduleFile);

// The log folder of this module, created; empty when it cannot be determined.
std::filesystem::path GetLogDirectory();

// Installs the default logger on `directory` and sets the global level from
// "OMBREL_DEBUG". A file that cannot be opened leaves the add-in without one.
void SetupLogging(const std::filesystem::path& directory);

// Runs the set-up once per process, then gives the registered logger of that
// name or an unregistered copy of the default logger.
std::shared_ptr<spdlog::logger> GetLogger(const char* name);

// The logger registered as "ombrel.WinXLL", else the default logger.
std::shared_ptr<spdlog::logger> ShellLogger();

}  // namespace ombrel
