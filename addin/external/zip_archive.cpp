/*
 * Lets minizip read an archive straight from the caller's bytes and keeps track of which entry it
 * stands on. The Mem functions act on the Memory record inside the ZipArchive, which Open passes
 * as the opaque pointer. Entry and Extract both go through Seek and move the same cursor and read
 * position, so calls on one archive must not overlap.
 */
#include "addin/external/zip_archive.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace ombrel {
namespace {

using Memory = ZipArchive::Memory;

// minizip reads the archive through these: one stream over the caller's bytes.
voidpf ZCALLBACK MemOpen(voidpf opaque, const void*, int) { return opaque; }

// Near the end it delivers what is left: with 10 bytes, position 8 and a request for 4, it copies
// 2 and returns 2. At the end it returns 0 and skips the copy.
uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* m = static_cast<Memory*>(stream);
  const std::uint64_t left = m->position < m->bytes.size() ? m->bytes.size() - m->position : 0;
  const uLong n = static_cast<uLong>(std::min<std::uint64_t>(size, left));
  if (n > 0) std::memcpy(buffer, m->bytes.data() + m->position, n);
  m->position += n;
  return n;
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) { return static_cast<Memory*>(stream)->position; }

long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<Memory*>(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = m->position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = m->bytes.size();
      break;
    default:
      return -1;
  }
  const std::uint64_t size = m->bytes.size();
  // Compares with `size - base`, because `base + offset` could wrap around for a huge offset. In
  // 100 bytes, position 100 is accepted and 101 refused; a refused seek leaves the position as it
  // was.
  if (base > size || offset > size - base) return -1;
  m->position = base + offset;
  return 0;
}

int ZCALLBACK MemClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

}  // namespace

std::unique_ptr<ZipArchive> ZipArchive::Open(std::span<const std::byte> bytes) {
  // On the heap before its address is taken: minizip keeps the pointer to `m_memory`, which stays
  // valid when the unique_ptr is moved.
  std::unique_ptr<ZipArchive> archive(new ZipArchive());
  archive->m_memory.bytes = bytes;
  zlib_filefunc64_def io{};
  io.zopen64_file = MemOpen;
  io.zread_file = MemRead;
  io.zwrite_file = MemWrite;
  io.ztell64_file = MemTell;
  io.zseek64_file = MemSeek;
  io.zclose_file = MemClose;
  io.zerror_file = MemError;
  io.opaque = &archive->m_memory;
  archive->m_zip = unzOpen2_64("memory", &io);
  // Both early returns may destroy a partly set up archive; the destructor closes the handle only
  // if there is one.
  if (archive->m_zip == nullptr) return nullptr;
  unz_global_info64 info{};
  if (unzGetGlobalInfo64(archive->m_zip, &info) != UNZ_OK) return nullptr;
  archive->m_count = static_cast<std::int64_t>(info.number_entry);
  return archive;
}

ZipArchive::~ZipArchive() {
  if (m_zip != nullptr) unzClose(m_zip);
}

// minizip steps forward only, so going from entry 5 to 7 takes two steps, while 7 to 3 restarts at
// the first entry and takes three. An `m_current` of -1 means the position is unknown and forces a
// restart.
bool ZipArchive::Seek(std::int64_t index) {
  if (index < 0 || index >= m_count) return false;
  if (m_current < 0 || index < m_current) {
    if (unzGoToFirstFile(m_zip) != UNZ_OK) return false;
    m_current = 0;
  }
  while (m_current < index) {
    if (unzGoToNextFile(m_zip) != UNZ_OK) {
      m_current = -1;
      return false;
    }
    ++m_current;
  }
  return true;
}

std::optional<ZipEntry> ZipArchive::Entry(std::int64_t index) {
  if (!Seek(index)) return std::nullopt;
  unz_file_info64 info{};
  // The first call only learns the length of the name, the second fills a string of that size.
  // Neither moves the cursor, on which Extract relies.
  if (unzGetCurrentFileInfo64(m_zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return std::nullopt;
  std::string name(info.size_filename, '\0');
  if (unzGetCurrentFileInfo64(m_zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) !=
      UNZ_OK) {
    return std::nullopt;
  }
  ZipEntry entry;
  entry.isFolder = (!name.empty() && name.back() == '/') || (info.external_fa & 0x10) != 0;
  entry.name = std::move(name);
  entry.size = info.uncompressed_size;
  return entry;
}

bool ZipArchive::Extract(std::int64_t index, const std::filesystem::path& file) {
  const auto entry = Entry(index);
  if (!entry || entry->isFolder) return false;
  // Opened before the target is created, so an entry that cannot be opened leaves an existing file
  // untouched. A later failure can leave a partly written file behind.
  if (unzOpenCurrentFile(m_zip) != UNZ_OK) return false;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  bool ok = static_cast<bool>(out);
  std::vector<char> buffer(64 * 1024);
  while (ok) {
    // Positive is a byte count, 0 the end of the entry and negative an error. An empty entry ends
    // on the first pass and yields an empty file.
    const int n = unzReadCurrentFile(m_zip, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = static_cast<bool>(out.write(buffer.data(), n));
  }
  // Runs after a failure too, since the entry was opened above and must not stay open.
  if (unzCloseCurrentFile(m_zip) != UNZ_OK) ok = false;  // a check-sum mismatch among others
  out.close();
  // The stream is asked again after close(), when the last buffered bytes have been written.
  return ok && !out.fail();
}

}  // namespace ombrel
