#pragma once
// Puts a carried Python package (a zip archive and an optional dependency
// list) into its folder as a whole: the archive is extracted into a fresh
// sibling folder, which receives "requirements.txt" and, last, a marker with
// the package's fingerprint, and is then renamed into place. A folder whose
// marker matches and that holds every file of the package is kept; any other
// is replaced. All of it happens under the
// python folder's lock (see python_folder.h), which also lets it remove the
// staging and old folders that an interrupted earlier set-up left.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spdlog/logger.h"

namespace ombrel {

struct PythonPackage {
  std::span<const std::byte> archive;
  std::optional<std::span<const std::byte>> requirements;  // the "requirements.txt" text
};

enum class PackageInstall { Kept, Extracted, Failed };

// The marker file inside the python folder.
inline constexpr const char* kPackageMarker = ".ombrel-package";

// The names at the top of the python folder that belong to the package: the
// first component of every archive entry, "requirements.txt" when it is
// carried, and the marker. Empty when the archive cannot be read.
std::vector<std::string> PackageTopLevelNames(const PythonPackage& package);

// Fingerprint line of a package, as the marker records it.
std::string PackageFingerprint(const PythonPackage& package);

PackageInstall InstallPythonPackage(spdlog::logger& log, const PythonPackage& package,
                                    const std::filesystem::path& pythonDirectory);

}  // namespace ombrel
