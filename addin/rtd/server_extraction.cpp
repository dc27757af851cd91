/*
 * Puts the embedded server library on disk without exposing a half-written file under its final
 * name. The look-up result is checked first, then the bytes, and only then is the runtime folder
 * created and a temporary file written and moved over the target. Failures are logged where they
 * occur and come back as an empty optional, not as an exception from the filesystem calls, which
 * take an error_code. A refused move is still a success when the file in place already holds the
 * same bytes.
 */
#include "addin/rtd/server_extraction.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "common/text_conversion.h"

namespace ombrel {
namespace fs = std::filesystem;
namespace {

std::string Utf8Path(const fs::path& path) { return WideToUtf8(PathToWide(path)); }

// A name no other writer uses at the same time.
fs::path TemporaryName(const fs::path& fileName) {
  std::random_device device;
  const auto salt = static_cast<unsigned long long>(device()) ^
                    static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  // With the salt 123, "Tarvello.dll" becomes "Tarvello.dll.123.tmp". Joining native strings keeps
  // the platform's own path character type.
  return fs::path(fileName.native() + fs::path(".").native() + fs::path(std::to_string(salt)).native() +
                  fs::path(".tmp").native());
}

// The stream is closed before its state is read, because buffered bytes may fail to reach the disk
// only at that point. A false result can leave a partial file, which the caller removes.
bool WriteAll(const fs::path& path, std::span<const std::byte> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

// Sizes are compared first, so a file of another length is never read. The rest goes in pieces of
// 64 KiB: 150000 bytes are compared as 65536, 65536 and 18928. A file that cannot be opened skips
// the loop, and the offset of 0 then fails the last test for any non-empty library.
bool SameBytes(const fs::path& path, std::span<const std::byte> bytes) {
  std::error_code ec;
  if (fs::file_size(path, ec) != bytes.size() || ec) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(64 * 1024);
  size_t offset = 0;
  while (in && offset < bytes.size()) {
    const size_t chunk = std::min(buffer.size(), bytes.size() - offset);
    if (!in.read(buffer.data(), static_cast<std::streamsize>(chunk))) return false;
    if (std::memcmp(buffer.data(), bytes.data() + offset, chunk) != 0) return false;
    offset += chunk;
  }
  return offset == bytes.size();
}

// The lowest byte comes first: 80 01 00 00 in hexadecimal gives 0x180. The caller must make sure
// that four bytes exist from `at` on.
std::uint32_t ReadLittleEndian32(std::span<const std::byte> bytes, size_t at) {
  std::uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

}  // namespace

bool IsPeImage(std::span<const std::byte> bytes) {
  constexpr size_t kHeaderOffsetAt = 0x3C;
  // At least 64 bytes are required, which covers the offset field at 60 to 63 and also keeps the
  // subtraction of 4 below from wrapping around.
  if (bytes.size() < kHeaderOffsetAt + 4) return false;
  if (bytes[0] != std::byte{'M'} || bytes[1] != std::byte{'Z'}) return false;
  const std::uint32_t header = ReadLittleEndian32(bytes, kHeaderOffsetAt);
  // Compared this way round because header + 4 could overflow where size_t has 32 bits. In an
  // image of 64 bytes, 60 is the largest offset accepted.
  if (header > bytes.size() - 4) return false;
  return bytes[header] == std::byte{'P'} && bytes[header + 1] == std::byte{'E'} && bytes[header + 2] == std::byte{0} &&
         bytes[header + 3] == std::byte{0};
}

std::optional<fs::path> RuntimeFolder() {
  const auto appData = platform::LocalAppDataFolder();
  if (!appData) return std::nullopt;
  // Only the path is built here; the folder itself is created by WriteServerLibrary.
  return *appData / "ombrel" / "runtime";
}

std::optional<fs::path> WriteServerLibrary(std::span<const std::byte> library, const fs::path& folder,
                                           const fs::path& fileName, spdlog::logger& log,
                                           const DeploymentSystem& system) {
  if (library.empty()) {
    log.error("Embedded DLL resource is empty");
    return std::nullopt;
  }
  if (!IsPeImage(library)) {
    log.error("Embedded DLL resource is not a Windows library (no PE signature, {} bytes)", library.size());
    return std::nullopt;
  }
  log.info("Embedded DLL resource size: {} bytes", library.size());
  std::error_code ec;
  // A folder that already exists is no error, so repeated starts pass through here.
  fs::create_directories(folder, ec);
  if (ec) {
    log.error("Failed to create runtime directory: {}", ec.message());
    return std::nullopt;
  }
  const fs::path target = folder / fileName;
  // The answer only chooses the log text. An error while asking counts as "not there" and does not
  // stop the write.
  if (fs::exists(target, ec)) {
    log.info("DLL already exists at: {}, overwriting with embedded version", Utf8Path(target));
  } else {
    log.info("Extracting embedded DLL to: {}", Utf8Path(target));
  }
  // The temporary file sits in the target's folder and so normally on the same volume, where a
  // move can be a rename instead of a copy.
  const fs::path temporary = folder / TemporaryName(fileName);
  if (!WriteAll(temporary, library)) {
    log.error("Failed to write DLL file: {}", Utf8Path(temporary));
    fs::remove(temporary, ec);
    return std::nullopt;
  }
  unsigned long error = 0;
  if (system.moveReplacing(temporary, target, error)) {
    log.info("Successfully extracted embedded DLL ({} bytes)", library.size());
    return target;
  }
  // The temporary file is removed before the comparison, so both outcomes below have tried to
  // clean up. A failure to remove it is ignored.
  fs::remove(temporary, ec);
  if (SameBytes(target, library)) {
    log.info("DLL at {} could not be replaced ({}) but is the embedded version already", Utf8Path(target), error);
    return target;
  }
  log.error("Failed to replace DLL file {}: {}", Utf8Path(target), error);
  return std::nullopt;
}

std::optional<fs::path> ExtractEmbeddedDll(platform::ModuleHandle module, std::uint16_t resourceId,
                                           const fs::path& fileName, spdlog::logger& log) {
  platform::ResourceLookup resource = platform::FindRcData(module, resourceId);
  // Read before any other call can replace the system's last error; it is meaningful only for a
  // failed look-up, hence 0 otherwise.
  const unsigned long error = resource.status == platform::ResourceLookup::Status::NotFound ? platform::LastError() : 0;
  return DeployServerLibrary(resource, error, fileName, log);
}

std::optional<fs::path> DeployServerLibrary(const platform::ResourceLookup& resource, unsigned long findError,
                                            const fs::path& fileName, spdlog::logger& log,
                                            const DeploymentSystem& system) {
  switch (resource.status) {
    case platform::ResourceLookup::Status::NotFound:
      log.error("Failed to find embedded DLL resource: {}", findError);
      return std::nullopt;
    case platform::ResourceLookup::Status::Unavailable:
      log.error("Failed to load embedded DLL resource (missing or empty)");
      return std::nullopt;
    case platform::ResourceLookup::Status::Found:
      break;
  }
  const auto folder = RuntimeFolder();
  if (!folder) {
    log.error("Failed to get LocalAppData path");
    return std::nullopt;
  }
  return WriteServerLibrary(resource.data, *folder, fileName, log, system);
}

}  // namespace ombrel
