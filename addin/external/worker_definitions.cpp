/*
 * Detects that workers have written their definitions by comparing snapshots of the folder.
 * DefinitionFiles::Of records name, size and write time, without reading contents, and
 * WaitForWorkerDefinitions polls it every 20 ms until a difference from `before` has come to rest
 * or time runs out.
 */
#include "addin/external/worker_definitions.h"

#include <system_error>
#include <thread>

#include "addin/external/utf8_path.h"

namespace ombrel {

namespace fs = std::filesystem;

DefinitionFiles DefinitionFiles::Of(const fs::path& xrpcDirectory) {
  DefinitionFiles files;
  std::error_code ec;
  // A folder that cannot be opened gives an empty snapshot, and an error on the way ends the
  // listing with the entries gathered so far; neither throws.
  for (fs::directory_iterator it(xrpcDirectory, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() != ".json" || file.filename() == "runtime.json") continue;
    std::error_code fileError;
    if (!it->is_regular_file(fileError)) continue;
    const auto size = fs::file_size(file, fileError);
    const auto time = fs::last_write_time(file, fileError);
    if (!fileError) files.m_files[file.filename()] = {size, time};
  }
  return files;
}

bool WaitForWorkerDefinitions(spdlog::logger& log, const fs::path& xrpcDirectory, const DefinitionFiles& before,
                              std::chrono::milliseconds timeout, std::chrono::milliseconds settle) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  DefinitionFiles last = before;
  auto lastChange = start;
  bool changed = false;
  for (;;) {
    const DefinitionFiles now = DefinitionFiles::Of(xrpcDirectory);
    if (!(now == last)) {
      last = now;
      lastChange = Clock::now();
      // Measured against `before`, not the previous snapshot, so files that return to their first
      // state count as unchanged again.
      changed = !(now == before);
    }
    const auto t = Clock::now();
    // Each change restarts the settle time: with 300 ms, a last change seen at 500 ms ends the
    // wait at about 800 ms. Testing this ahead of the deadline lets a change that has just settled
    // still succeed.
    if (changed && t - lastChange >= settle) {
      log.info("Worker definitions written after {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(lastChange - start).count());
      return true;
    }
    if (t >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (changed) {
    log.warn("Worker definitions in {} still changing after {} ms", PathToUtf8(xrpcDirectory), timeout.count());
  } else {
    log.warn("No worker definitions appeared in {} within {} ms", PathToUtf8(xrpcDirectory), timeout.count());
  }
  // True as well when the files were still changing at the deadline, so the caller may then meet
  // half-written ones.
  return changed;
}

}  // namespace ombrel
