#pragma once
// The external-function definition file of the functions this worker serves,
// written whole under a temporary name and then renamed into place, so that a
// reader never sees half of it.
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/worker/worker_functions.h"

namespace ombrel::worker {

// {"functions": [{"config_name", "execution_type": "external", "description",
// "category", "process_name" (when not empty), "parameters": [{"name"}]}]}
std::string DefinitionsJson(const std::vector<FunctionInfo>& functions, const std::string& processName);

// False, with the reason in `whyNot`, when the file could not be written.
bool WriteDefinitionsFile(const std::filesystem::path& path, const std::string& json, std::string* whyNot);

}  // namespace ombrel::worker
