#pragma once
// Paths given on the command line: under Wine a Unix path ("/work/x.xll") is
// turned into the Windows path that names the same file; relative paths become
// absolute.
#include <filesystem>
#include <string>

namespace ombrel::host {

std::filesystem::path CommandLinePath(const std::wstring& argument);

}  // namespace ombrel::host
