#pragma once
// A small read-only layer over minizip: a zip archive held in memory, its
// entries by index, and the extraction of one entry to a file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ombrel {

struct ZipEntry {
  std::string name;  // as stored in the archive
  bool isFolder = false;  // the name ends in '/' or the MS-DOS folder bit is set
  std::uint64_t size = 0;
};

class ZipArchive {
 public:
  // Null when the bytes are no readable archive. The bytes must outlive the archive.
  static std::unique_ptr<ZipArchive> Open(std::span<const std::byte> bytes);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  std::int64_t EntryCount() const { return m_count; }
  // Entry `index` (from 0); nothing when it cannot be read.
  std::optional<ZipEntry> Entry(std::int64_t index);
  // Writes entry `index` to `file`, creating or replacing it. Refuses a
  // folder entry; false on any read, check-sum or write failure.
  bool Extract(std::int64_t index, const std::filesystem::path& file);

  struct Memory {
    std::span<const std::byte> bytes;
    std::uint64_t position = 0;
  };

 private:
  ZipArchive() = default;
  bool Seek(std::int64_t index);

  Memory m_memory;
  void* m_zip = nullptr;
  std::int64_t m_count = 0;
  std::int64_t m_current = -1;
};

}  // namespace ombrel
