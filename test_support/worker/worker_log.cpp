/*
 * Builds the worker's logger on a file sink when a path is given and the file opens, and on
 * standard error otherwise.
 */
#include "test_support/worker/worker_log.h"

#include <filesystem>

#include "spdlog/sinks/basic_file_sink.h"
#include "spdlog/sinks/stdout_sinks.h"

namespace ombrel::worker {

namespace {

// spdlog's filename type is wide or narrow depending on this macro, so the conversion must follow
// it.
spdlog::filename_t ToFilename(const std::filesystem::path& path) {
#ifdef SPDLOG_WCHAR_FILENAMES
  return path.wstring();
#else
  return path.string();
#endif
}

}  // namespace

std::shared_ptr<spdlog::logger> MakeWorkerLogger(const std::string& name, const std::string& logFile, bool verbose) {
  spdlog::sink_ptr sink;
  // Kept until the logger exists, because only then can the failure be reported, through the
  // fallback sink.
  std::string fileError;
  if (!logFile.empty()) {
    try {
      sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(ToFilename(std::filesystem::path(logFile)));
    } catch (const std::exception& e) {
      fileError = e.what();
    }
  }
  if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%n] %l: %v");
  logger->set_level(verbose ? spdlog::level::debug : spdlog::level::info);
  // Trace is the lowest level, so every line that passes the level set above is flushed at once.
  logger->flush_on(spdlog::level::trace);
  if (!fileError.empty()) logger->warn("cannot open the log file {}: {}", logFile, fileError);
  return logger;
}

}  // namespace ombrel::worker
