#pragma once
// The two readers of "runtime.json" in the add-in's xrpc folder: the Python
// runtime's settings and the description of the worker processes. Neither
// fails: a missing or broken file gives a usable record and a log line.
#include <cstdint>
#include <filesystem>
#include <string>

#include "nlohmann/json_fwd.hpp"

namespace ombrel {

struct PythonConfig {
  std::string venv_dir = "venv";
  std::int32_t spawn_count = 1;
  std::string python_version = "python";
};

// Texts are UTF-8.
struct RuntimeConfig {
  std::string command;
  std::string working_directory;
  std::int32_t spawn_count = 0;
  std::string process_name;
};

PythonConfig LoadPythonConfig(const std::filesystem::path& xrpcDirectory);
RuntimeConfig LoadRuntimeConfig(const std::filesystem::path& xrpcDirectory);

// A JSON `spawn_count`: true 1, false 0, a number truncated toward zero and
// held to the 32-bit range; any other type throws nlohmann's type error.
std::int32_t SpawnCountFromJson(const nlohmann::json& value);

}  // namespace ombrel
