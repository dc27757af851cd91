/*
 * Builds a zip archive with minizip in a temporary file, reads it back as bytes and removes the
 * file. The items are added in the order given, and a failure to create the archive or add an item
 * is thrown as a runtime_error.
 */
#include "zip_builder.h"

#include <minizip/zip.h>

#include <filesystem>
#include <stdexcept>

#include "common/platform_process.h"
#include "external_test_support.h"

namespace ombrel::test {

std::vector<std::byte> MakeZip(const std::vector<ZipItem>& items) {
  // The process id keeps test programs that run side by side apart; calls within one process reuse
  // the name.
  const auto file = std::filesystem::temp_directory_path() /
                    ("ombrel-zip-" + std::to_string(platform::CurrentProcessId()) + ".zip");
  zipFile zip = zipOpen64(file.string().c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) throw std::runtime_error("cannot create " + file.string());
  for (const ZipItem& item : items) {
    zip_fileinfo info{};
    info.external_fa = item.externalAttributes;
    if (zipOpenNewFileInZip64(zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 0) != ZIP_OK ||
        zipWriteInFileInZip(zip, item.content.data(), static_cast<unsigned>(item.content.size())) != ZIP_OK ||
        zipCloseFileInZip(zip) != ZIP_OK) {
      zipClose(zip, nullptr);
      throw std::runtime_error("cannot add " + item.name);
    }
  }
  // Closing writes the archive's central directory, so the file must not be read before this.
  zipClose(zip, nullptr);
  const std::string bytes = ReadFile(file);
  std::filesystem::remove(file);
  const auto* b = reinterpret_cast<const std::byte*>(bytes.data());
  return std::vector<std::byte>(b, b + bytes.size());
}

}  // namespace ombrel::test
