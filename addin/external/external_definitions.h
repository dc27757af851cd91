#pragma once
// External-function definitions: the JSON files of the add-in's xrpc folder
// ("*.json", the extension exactly so). Each element of a file's "functions"
// array with "execution_type" "external" is bound to the next free stub
// STUB_EXT_nnn (with its "process_name") and registered with Excel under its
// "config_name", with "description", "category" ("External Functions" when
// absent) and the names of its "parameters" (at most 8, the stub's arguments).
//
// An element that cannot be registered is skipped with a log line: a name that
// is empty or holds "|" (the request's separator); a key of the wrong JSON
// type. Longer texts are cut to what Excel takes, the name too: Excel knows
// the function by its cut name, while its requests carry the whole name that
// the worker serves. Only a registration Excel accepts uses up a stub.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "addin/shell/excel_call.h"

namespace ombrel {

// "STUB_EXT_007" for 7; empty outside 1 .. kStubsPerFamily.
std::string MakeExternalStubName(std::int32_t number);

// Registers the functions of every definition file of `xrpcDirectory` for the
// add-in named `xllName` (its xlGetName value), but those of the files named
// in `passOver`; true when at least one was.
bool LoadExternalFunctions(const std::filesystem::path& xrpcDirectory, const ExcelResult& xllName,
                           const std::set<std::filesystem::path>& passOver = {});

// One file: registers its functions on the stubs from `nextStub` on, which it
// advances; the number registered.
int LoadExternalFunctionFile(const std::filesystem::path& file, std::int32_t& nextStub, const ExcelResult& xllName);

}  // namespace ombrel
