/*
 * Reads runtime.json for two kinds of caller, through the same steps: check the folder, parse the
 * file, pick the fields. Both catch the JSON library's exceptions, so a field of the wrong type is
 * handled like broken syntax. They differ in what is left then: LoadPythonConfig falls back to its
 * complete defaults, while LoadRuntimeConfig keeps what it has read and sets the count to 0.
 */
#include "addin/external/runtime_config.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "addin/external/utf8_path.h"
#include "addin/shell/logging_setup.h"
#include "nlohmann/json.hpp"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRuntimeFile = "runtime.json";

// Holds a number to the 32-bit range before the cast, which for a floating-point value outside it
// would be undefined.
template <typename T>
std::int32_t Clamp32(T v) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if constexpr (std::is_floating_point_v<T>) {
    if (v < lo) return lo;
    if (v > hi) return hi;
  } else {
    // A plain `<` would turn the negative limit into a huge unsigned value: 5 as uint64 would
    // compare below 18446744071562067968 and come out as the minimum. cmp_less compares the true
    // values.
    if (std::cmp_less(v, lo)) return lo;
    if (std::cmp_greater(v, hi)) return hi;
  }
  return static_cast<std::int32_t>(v);
}

// Whether `path` is an entry of `kind`; a file-system error other than a
// missing entry is logged and answers false.
bool Is(const fs::path& path, fs::file_type kind, spdlog::logger& log) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A missing entry is an ordinary case and passes without a warning; its status simply does not
  // match `kind`.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log.warn("Cannot examine {}: {}", PathToUtf8(path), ec.message());
    return false;
  }
  return status.type() == kind;
}

// The parsed runtime.json of `directory`; nothing, logged with the reader's
// own texts, when it is missing or cannot be opened. Parse errors propagate
// as nlohmann exceptions.
std::optional<json> ReadRuntimeFile(const fs::path& directory, spdlog::logger& log, const char* missing,
                                    const char* unreadable) {
  const fs::path file = directory / kRuntimeFile;
  if (!Is(file, fs::file_type::regular, log)) {
    log.debug(missing);
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    log.warn(unreadable);
    return std::nullopt;
  }
  json root;
  in >> root;  // reads the first complete value only
  return root;
}

// The fallback covers an absent key only. A key holding null or a number throws nlohmann's type
// error, which the two readers catch.
std::string TextOr(const json& object, const char* key, const char* fallback) {
  const auto it = object.find(key);
  return it == object.end() ? std::string(fallback) : it->get<std::string>();
}

}  // namespace

std::int32_t SpawnCountFromJson(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Must precede the signed test, since is_number_integer is true for unsigned values too and
  // would read very large ones as negative. 4294967296 is held to 2147483647 here, and -1.9
  // becomes -1 in the float branch.
  if (value.is_number_unsigned()) return Clamp32(value.get<std::uint64_t>());
  if (value.is_number_integer()) return Clamp32(value.get<std::int64_t>());
  if (value.is_number_float()) return Clamp32(std::trunc(value.get<double>()));
  return value.get<std::int32_t>();  // throws the reader's type error
}

// All or nothing for errors: fields are collected in a local record, so if `spawn_count` throws, a
// `venv_dir` already read is dropped along with it. A root that is no object, or a `runtime` that
// is none, is no error and leaves the defaults for the fields concerned.
PythonConfig LoadPythonConfig(const fs::path& xrpcDirectory) {
  const PythonConfig defaults;
  auto log = ShellLogger();
  if (!Is(xrpcDirectory, fs::file_type::directory, *log)) {
    log->debug("xRPC directory does not exist, using default Python config");
    return defaults;
  }
  try {
    const auto file = ReadRuntimeFile(xrpcDirectory, *log, "No runtime.json found in xRPC directory, using defaults",
                                      "Failed to open runtime.json, using defaults");
    if (!file) return defaults;
    const json& root = *file;
    PythonConfig config;
    if (root.is_object()) {
      config.venv_dir = TextOr(root, "venv_dir", defaults.venv_dir.c_str());
      config.python_version = TextOr(root, "python_version", defaults.python_version.c_str());
      const auto runtime = root.find("runtime");
      if (runtime != root.end() && runtime->is_object()) {
        const auto count = runtime->find("spawn_count");
        if (count != runtime->end()) config.spawn_count = SpawnCountFromJson(*count);
      }
    }
    log->info("Loaded Python config from runtime.json: venv_dir={}, spawn_count={}, python_version={}",
              config.venv_dir, config.spawn_count, config.python_version);
    return config;
  } catch (const json::exception& e) {
    log->warn("Failed to parse runtime.json: {}, using defaults", e.what());
    return defaults;
  }
}

// A count of 0 stands for "nothing described": it remains when the folder, the file or the
// `runtime` object is missing.
RuntimeConfig LoadRuntimeConfig(const fs::path& xrpcDirectory) {
  RuntimeConfig config;
  auto log = ShellLogger();
  if (!Is(xrpcDirectory, fs::file_type::directory, *log)) {
    log->debug("xRPC directory does not exist: {}", PathToUtf8(xrpcDirectory));
    return config;
  }
  try {
    const auto file =
        ReadRuntimeFile(xrpcDirectory, *log, "No runtime.json found in xRPC directory", "Failed to open runtime.json");
    if (!file) return config;
    const auto runtime = file->find("runtime");  // end() unless the root is an object holding it
    if (runtime == file->end() || !runtime->is_object()) {
      log->debug("No runtime object found in runtime.json");
      return config;
    }
    config.command = TextOr(*runtime, "command", "");
    config.working_directory = TextOr(*runtime, "working_directory", ".");
    const auto count = runtime->find("spawn_count");
    // Once a `runtime` object exists, a missing count means one process, unlike the 0 of the
    // untouched record.
    config.spawn_count = count == runtime->end() ? 1 : SpawnCountFromJson(*count);
    config.process_name = TextOr(*runtime, "process_name", "external");
    log->info(
        "Loaded runtime config from runtime.json: command='{}', working_dir='{}', spawn_count={}, process_name='{}'",
              config.command, config.working_directory, config.spawn_count, config.process_name);
    return config;
  } catch (const json::exception& e) {
    log->warn("Failed to parse runtime.json: {}", e.what());
    // The count may already be set when a later field throws. With a count of 4 and a number as
    // `process_name`, the command and folder stay filled, but the record asks for no process.
    config.spawn_count = 0;
    return config;
  }
}

}  // namespace ombrel
