#pragma once
// A bounded wait for the definition files that started workers write into
// the add-in's xrpc folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>

#include "spdlog/logger.h"

namespace ombrel {

// The definition file that the Python worker writes.
inline constexpr const char* kPythonWorkerDefinitions = "python_functions.json";

// How long the open routine waits for workers' definitions at most.
inline constexpr std::chrono::milliseconds kWorkerDefinitionsTimeout{10000};

// The definition files of an xrpc folder (".json" files other than
// "runtime.json") with their sizes and write times.
class DefinitionFiles {
 public:
  static DefinitionFiles Of(const std::filesystem::path& xrpcDirectory);
  bool operator==(const DefinitionFiles&) const = default;
  bool Empty() const { return m_files.empty(); }

 private:
  std::map<std::filesystem::path, std::pair<std::uintmax_t, std::filesystem::file_time_type>> m_files;
};

// Waits until the definition files differ from `before` (taken before the
// workers were started) and have then stayed unchanged for `settle`, at most
// `timeout` in all. True when they changed.
bool WaitForWorkerDefinitions(spdlog::logger& log, const std::filesystem::path& xrpcDirectory,
                              const DefinitionFiles& before,
                              std::chrono::milliseconds timeout = kWorkerDefinitionsTimeout,
                              std::chrono::milliseconds settle = std::chrono::milliseconds(300));

}  // namespace ombrel
