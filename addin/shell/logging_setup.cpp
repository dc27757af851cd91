/*
 * Works out a log folder from the local application data folder and the add-in's own file name,
 * then makes a rotating file there spdlog's default logger. The first GetLogger call triggers
 * this. ShellLogger does not, so before that it gives whatever default spdlog already has.
 */
#include "addin/shell/logging_setup.h"

#include <mutex>
#include <system_error>

#include "common/platform.h"
#include "spdlog/sinks/rotating_file_sink.h"

namespace ombrel {
namespace fs = std::filesystem;

namespace {

spdlog::filename_t ToFilename(const fs::path& path) {
#ifdef SPDLOG_WCHAR_FILENAMES
  return path.wstring();
#else
  return path.string();
#endif
}

void CreateFolder(const fs::path& path) {
  std::error_code ignored;
  fs::create_directory(path, ignored);
}

// Its address lies inside this module, which lets the lookup find the add-in's file and not the
// host program's.
int ThisModuleAnchor;

}  // namespace

fs::path AddinStem(const fs::path& moduleFile) { return moduleFile.filename().stem(); }

fs::path MakeLogDirectory(const fs::path& localAppData, const fs::path& moduleFile) {
  const fs::path stem = AddinStem(moduleFile);
  if (localAppData.empty() || stem.empty()) return {};
  fs::path dir = localAppData / "ombrel";
  // create_directory makes only the last folder of a path, so each level is created in turn;
  // pricing.xll ends up in ombrel\pricing.
  CreateFolder(dir);
  dir /= stem;
  CreateFolder(dir);
  return dir;
}

fs::path GetLogDirectory() {
  const auto appData = platform::LocalAppDataFolder();
  if (!appData) return {};
  const platform::ModuleHandle module = platform::ModuleFromAddress(&ThisModuleAnchor);
  if (module == nullptr) return {};
  const auto file = platform::ModuleFileName(module);
  if (!file) return {};
  return MakeLogDirectory(*appData, *file);
}

void SetupLogging(const fs::path& directory) {
  if (!directory.empty()) {
    try {
      // Opened before the default logger is replaced, so a failure leaves the existing one in
      // place. The final false makes a new session append to the file without rotating it.
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(ToFilename(directory / "ombrel.log"),
                                                                          kLogFileMaxBytes, kLogFilesRotated, false);
      auto logger = std::make_shared<spdlog::logger>("default", std::move(sink));
      spdlog::drop("default");
      spdlog::set_default_logger(std::move(logger));
    } catch (const spdlog::spdlog_ex& e) {
      platform::DebugOutput("[XLL] Logging: cannot open the log file, logging without it: ");
      platform::DebugOutput(e.what());
      platform::DebugOutput("\n");
      spdlog::set_level(spdlog::level::info);
      return;
    }
  } else {
    spdlog::set_level(spdlog::level::info);
    return;
  }
  if (platform::GetEnv("OMBREL_DEBUG")) {
    spdlog::set_level(spdlog::level::debug);
    spdlog::warn("OMBREL_DEBUG is set so this log file will be large and may impact performance");
  } else {
    spdlog::set_level(spdlog::level::info);
  }
  spdlog::flush_on(spdlog::level::debug);
}

std::shared_ptr<spdlog::logger> GetLogger(const char* name) {
  static std::once_flag once;
  // If the set-up throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] { SetupLogging(GetLogDirectory()); });
  if (auto registered = spdlog::get(name)) return registered;
  // The copy has its own sink list, so a sink added to it does not reach the default logger.
  return spdlog::default_logger()->clone(name);
}

std::shared_ptr<spdlog::logger> ShellLogger() {
  if (auto registered = spdlog::get("ombrel.WinXLL")) return registered;
  return spdlog::default_logger();
}

}  // namespace ombrel
