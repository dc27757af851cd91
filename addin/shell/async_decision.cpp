/*
 * Decides from a resource flag whether asynchronous support is on, with a search for definition
 * files able to overrule a zero flag.
 */
#include "addin/shell/async_decision.h"

#include <system_error>

#include "addin/shell/logging_setup.h"

namespace ombrel {
namespace fs = std::filesystem;

fs::path XrpcFolder(const fs::path& localAppData, const fs::path& addinPath) {
  return localAppData / "ombrel" / AddinStem(addinPath) / "xrpc";
}

bool FolderHasDefinitions(const fs::path& folder) noexcept {
  try {
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || ec) return false;
    // The first error ends the search with false, even if a later entry would match. The catch
    // below takes what the error_code overloads still throw, such as running out of memory.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec) && !ec && it->path().extension() == ".json") return true;
    }
  } catch (...) {
  }
  return false;
}

bool DecideAsync(const platform::ResourceLookup& flag, const std::function<bool()>& hasDefinitions,
                 spdlog::logger& log) {
  using Status = platform::ResourceLookup::Status;
  if (flag.status == Status::NotFound) {
    log.info("Async execution: enabled (default - no resource flag found)");
    return true;
  }
  // Any other lookup status, or an empty resource, counts as on, without a log line.
  if (flag.status != Status::Found || flag.data.empty()) return true;
  const bool enabled = flag.data[0] != std::byte{0};
  log.info("Async execution: {} (from resource)", enabled ? "enabled" : "disabled");
  if (!enabled && hasDefinitions()) {
    log.info("Found external functions - enabling async");
    return true;
  }
  return enabled;
}

}  // namespace ombrel
