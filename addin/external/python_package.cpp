#include "addin/external/python_package.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "addin/external/contained_path.h"
#include "addin/external/python_folder.h"
#include "addin/external/utf8_path.h"
#include "addin/external/zip_archive.h"
#include "common/platform_process.h"
#include "fmt/format.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64. Passing the
// running hash in lets a second call continue where the first ended.
std::uint64_t Fnv1a(std::uint64_t hash, std::span<const std::byte> bytes) {
  for (std::byte b : bytes) {
    hash ^= static_cast<std::uint64_t>(b);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A new sibling of `folder`, <folder>.<what>-<pid>-<n>, made here: a name
// that is taken already, by a leftover of an earlier process with the same id
// too, is passed over. Empty when none could be made.
fs::path NewSibling(spdlog::logger& log, const fs::path& folder, const char* what) {
  static std::atomic<unsigned> counter{0};
  constexpr int kTries = 1000;
  for (int i = 0; i < kTries; ++i) {
    fs::path sibling = folder;
    sibling += Utf8ToPath(fmt::format(".{}-{}-{}", what, platform::CurrentProcessId(), counter.fetch_add(1)));
    std::error_code ec;
    if (fs::create_directory(sibling, ec)) return sibling;
    if (ec) {
      log.error("Failed to create {}: {}", PathToUtf8(sibling), ec.message());
      return {};
    }
  }
  log.error("Failed to find a free name for a folder beside {}", PathToUtf8(folder));
  return {};
}

// Removes the staging and old folders that earlier set-ups left beside the
// python folder. Only an owner of the folder's lock makes them, so with the
// lock held every one found is a leftover.
void RemoveLeftovers(spdlog::logger& log, const fs::path& pythonDirectory) {
  const std::string stem = PathToUtf8(pythonDirectory.filename());
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(pythonDirectory.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = PathToUtf8(it->path().filename());
    if (name.starts_with(stem + ".partial-") || name.starts_with(stem + ".old-")) leftovers.push_back(it->path());
  }
  for (const fs::path& leftover : leftovers) {
    log.info("Removing {}, left by an earlier set-up", PathToUtf8(leftover));
    RemoveFolder(log, leftover);
  }
}

std::string ReadSmallFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder holds this package: its marker matches and every file the
// package carries is there (a file deleted since makes it extract again).
bool HoldsPackage(spdlog::logger& log, const fs::path& folder, const PythonPackage& package,
                  const std::string& fingerprint) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  if (ReadSmallFile(folder / kPackageMarker) != fingerprint) return false;
  std::vector<fs::path> files;
  if (package.requirements) files.emplace_back("requirements.txt");
  auto archive = ZipArchive::Open(package.archive);
  if (!archive) return false;
  for (std::int64_t i = 0; i < archive->EntryCount(); ++i) {
    const auto entry = archive->Entry(i);
    const auto relative = entry ? ContainedPath(entry->name) : std::nullopt;
    if (!relative) return false;
    files.push_back(*relative);
  }
  for (const fs::path& file : files) {
    if (!fs::is_regular_file(folder / file, ec)) {
      log.info("Python directory {} lacks {} of its package", PathToUtf8(folder), PathToUtf8(file));
      return false;
    }
  }
  return true;
}

// Writes `bytes` to `file`; `text` writes line feeds in the platform's text form.
bool WriteFile(const fs::path& file, std::span<const std::byte> bytes, bool text) {
  std::ofstream out(file, text ? std::ios::trunc : std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a full disk may show only here; the stream is
  // tested afterwards for that reason.
  out.close();
  return !out.fail();
}

bool ExtractArchive(spdlog::logger& log, std::span<const std::byte> bytes, const fs::path& folder) {
  auto archive = ZipArchive::Open(bytes);
  if (!archive) {
    log.error("Failed to open Python zip archive");
    return false;
  }
  const std::int64_t n = archive->EntryCount();
  log.info("Extracting {} Python files", n);
  for (std::int64_t i = 0; i < n; ++i) {
    const auto entry = archive->Entry(i);
    if (!entry) {
      log.error("Failed to open zip entry {}", i);
      return false;
    }
    // Entry names come from the archive, so each is checked before it is joined to the folder. One
    // refused name fails the whole extraction.
    const auto relative = ContainedPath(entry->name);
    if (!relative) {
      log.error("Refused zip entry {}: its name would place it outside the Python directory", entry->name);
      return false;
    }
    const fs::path target = folder / *relative;
    std::error_code ec;
    // Folders that already exist are no error, which matters because many entries share a parent.
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      log.error("Failed to create directory for {}: {}", entry->name, ec.message());
      return false;
    }
    if (!archive->Extract(i, target)) {
      log.error("Failed to extract {}", entry->name);
      return false;
    }
    log.debug("Extracted: {}", entry->name);
  }
  return true;
}

// Fills `staging` with the whole package, marker last.
bool Stage(spdlog::logger& log, const PythonPackage& package, const fs::path& staging, const std::string& fingerprint) {
  if (!ExtractArchive(log, package.archive, staging)) {
    log.error("Python extraction failed");
    return false;
  }
  if (package.requirements) {
    if (!WriteFile(staging / "requirements.txt", *package.requirements, true)) {
      log.error("Failed to write requirements.txt in {}", PathToUtf8(staging));
      return false;
    }
    log.info("Extracted requirements.txt ({} bytes)", package.requirements->size());
  }
  const std::span<const std::byte> marker(reinterpret_cast<const std::byte*>(fingerprint.data()), fingerprint.size());
  if (!WriteFile(staging / kPackageMarker, marker, false)) {
    log.error("Failed to write the package marker in {}", PathToUtf8(staging));
    return false;
  }
  return true;
}

// Renames `staging` to `target`, moving an older folder there aside first.
bool Place(spdlog::logger& log, const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  fs::path old;
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      log.error("{} exists and is not a folder", PathToUtf8(target));
      return false;
    }
    // A name made free here, for this call alone (the lock keeps other set-ups out).
    old = NewSibling(log, target, "old");
    if (old.empty()) return false;
    fs::remove(old, ec);
    fs::rename(target, old, ec);
    if (ec) {
      log.error("Failed to move the old Python directory {} aside: {}", PathToUtf8(target), ec.message());
      return false;
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    log.error("Failed to put the Python package in place at {}: {}", PathToUtf8(target), ec.message());
    if (!old.empty()) fs::rename(old, target, ec);
    return false;
  }
  if (!old.empty()) RemoveFolder(log, old);
  return true;
}

}  // namespace

std::vector<std::string> PackageTopLevelNames(const PythonPackage& package) {
  std::vector<std::string> names;
  auto archive = ZipArchive::Open(package.archive);
  if (!archive) return names;
  for (std::int64_t i = 0; i < archive->EntryCount(); ++i) {
    const auto entry = archive->Entry(i);
    if (!entry) continue;
    const std::string& name = entry->name;
    names.push_back(name.substr(0, name.find_first_of("/\\")));
  }
  if (package.requirements) names.emplace_back("requirements.txt");
  names.emplace_back(kPackageMarker);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string PackageFingerprint(const PythonPackage& package) {
  std::uint64_t hash = Fnv1a(0xcbf29ce484222325ULL, package.archive);
  const std::size_t requirementsSize = package.requirements ? package.requirements->size() : 0;
  // The extra XOR marks where the archive ends. Without it, archive "ab" with list "c" would hash
  // the same as archive "a" with list "bc".
  if (package.requirements) hash = Fnv1a(hash ^ 0xff, *package.requirements);
  // An absent list gives "requirements=none" and an empty one "requirements=0", so adding an empty
  // list also counts as another package.
  return fmt::format("fnv1a64={:016x} archive={} requirements={}\n", hash, package.archive.size(),
                     package.requirements ? std::to_string(requirementsSize) : std::string("none"));
}

PackageInstall InstallPythonPackage(spdlog::logger& log, const PythonPackage& package,
                                    const fs::path& pythonDirectory) {
  const std::string fingerprint = PackageFingerprint(package);
  const fs::path base = pythonDirectory.parent_path();
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) {
    log.error("Failed to create base directory: {}", ec.message());
    return PackageInstall::Failed;
  }
  const auto lock = LockPythonFolder(log, pythonDirectory);
  if (!lock) return PackageInstall::Failed;
  RemoveLeftovers(log, pythonDirectory);
  if (HoldsPackage(log, pythonDirectory, package, fingerprint)) {
    log.warn("Python directory already exists, skipping extraction: {}", PathToUtf8(pythonDirectory));
    log.warn("Delete the directory to force re-extraction on next load");
    return PackageInstall::Kept;
  }
  if (fs::exists(fs::symlink_status(pythonDirectory, ec))) {
    log.info("Python directory {} holds another package or an unfinished extraction; replacing it",
             PathToUtf8(pythonDirectory));
  }
  log.info("Base directory: {}", PathToUtf8(base));

  const fs::path staging = NewSibling(log, pythonDirectory, "partial");
  if (staging.empty()) return PackageInstall::Failed;
  bool ok = false;
  try {
    ok = Stage(log, package, staging, fingerprint) && Place(log, staging, pythonDirectory);
  } catch (const std::exception& e) {
    log.error("Python extraction failed: {}", e.what());
  }
  RemoveFolder(log, staging);
  return ok ? PackageInstall::Extracted : PackageInstall::Failed;
}

}  // namespace ombrel
