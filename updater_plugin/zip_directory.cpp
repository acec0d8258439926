/*
 * Reads a ZIP archive's central directory straight from its bytes. read_zip_directory searches
 * backwards for the end record, takes the entry count and directory offset from it or from the
 * ZIP64 record, and then walks the entries one after another. Whatever stops the walk early leaves
 * complete false while the entries read so far stay in the result, so callers must look at that
 * flag. zip_data_start later uses an entry's stored offset and method to find its data in the same
 * archive.
 */
#include "updater_plugin/zip_directory.hpp"

namespace updater_plugin {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEntrySize = 46;
constexpr std::size_t kLocalSize = 30;

// Little-endian read of up to 4 bytes: 50 4b 05 06 gives 0x06054b50. There is no bounds check, so
// each caller must first make sure that the bytes exist.
std::uint32_t le(std::string_view b, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return le(b, at, 4) | (static_cast<std::uint64_t>(le(b, at + 4, 4)) << 32);
}

// The ZIP64 values of an entry whose 32-bit fields are all ones, from its
// extra field (id 1: the size, the compressed size, the offset, in that order,
// each present only when its field is all ones).
void read_zip64_extra(std::string_view extra, ZipDirectoryEntry& e, bool size, bool compressed, bool offset) {
  std::size_t at = 0;
  // at never passes the end, because a block's length is checked before at moves over it; the
  // subtraction therefore cannot wrap.
  while (extra.size() - at >= 4) {
    const auto id = le(extra, at, 2);
    const std::size_t length = le(extra, at + 2, 2);
    if (extra.size() - at - 4 < length) return;
    if (id == 1) {
      auto field = extra.substr(at + 4, length);
      std::size_t f = 0;
      // Each call takes the next 8 bytes, so skipped fields shift the later ones: with only size
      // and offset wanted, size is bytes 0 to 7 and offset 8 to 15. If the block is too short, the
      // value stays all ones.
      auto next = [&](std::uint64_t& value) {
        if (field.size() - f < 8) return;
        value = le64(field, f);
        f += 8;
      };
      if (size) next(e.size);
      if (compressed) next(e.compressed_size);
      if (offset) next(e.local_header);
      return;
    }
    at += 4 + length;
  }
}

}  // namespace

std::uint32_t ZipDirectoryEntry::unix_type() const {
  // For made_by 0x0314 the system is 3, and attributes 0x81A40000 shift to 0100644, which the mask
  // reduces to 0100000, a regular file.
  return (made_by >> 8) == 3 ? (external_attributes >> 16) & 0170000 : 0;
}

ZipDirectory read_zip_directory(std::string_view zip) {
  ZipDirectory dir;
  if (zip.size() < kEndSize) return dir;
  std::size_t end = std::string_view::npos;
  // A comment of up to 65535 bytes may follow the 22-byte end record, so the record cannot start
  // earlier than this.
  const std::size_t lowest = zip.size() > kEndSize + 0xffff ? zip.size() - kEndSize - 0xffff : 0;
  // The test runs before the decrement, so the start is one too high and the body sees size - 22
  // down to lowest, both included. For a 22-byte archive that is just 0.
  for (std::size_t at = zip.size() - kEndSize + 1; at-- > lowest;) {
    if (le(zip, at, 4) == kEndSignature) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return dir;
  std::uint64_t count = le(zip, end + 10, 2);
  std::uint64_t offset = le(zip, end + 16, 4);
  // All ones in either field means that the real value may be in the ZIP64 record, whose 20-byte
  // locator sits right before the end record. Without a locator the plain values stand.
  if ((count == 0xffff || offset == 0xffffffff) && end >= 20 && le(zip, end - 20, 4) == kZip64LocatorSignature) {
    const std::uint64_t record = le64(zip, end - 20 + 8);
    if (record > zip.size() || zip.size() - record < 56 || le(zip, record, 4) != kZip64EndSignature) return dir;
    count = le64(zip, record + 32);
    offset = le64(zip, record + 48);
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    // The offset is compared with the size before subtracting, so a huge ZIP64 offset can neither
    // wrap nor be read.
    if (offset > zip.size() || zip.size() - offset < kEntrySize || le(zip, offset, 4) != kEntrySignature) return dir;
    const std::size_t names = le(zip, offset + 28, 2);
    const std::size_t extras = le(zip, offset + 30, 2);
    const std::size_t comments = le(zip, offset + 32, 2);
    // Three 16-bit lengths add up to 196605 at most, so the sum cannot overflow.
    const bool fits = zip.size() - offset - kEntrySize >= names + extras + comments;
    ZipDirectoryEntry e;
    e.made_by = static_cast<std::uint16_t>(le(zip, offset + 4, 2));
    e.flags = static_cast<std::uint16_t>(le(zip, offset + 8, 2));
    e.method = static_cast<std::uint16_t>(le(zip, offset + 10, 2));
    e.crc32 = le(zip, offset + 16, 4);
    e.compressed_size = le(zip, offset + 20, 4);
    e.size = le(zip, offset + 24, 4);
    e.external_attributes = le(zip, offset + 38, 4);
    e.local_header = le(zip, offset + 42, 4);
    if (!fits) {
      // Its type is known; the rest of the directory is not.
      dir.entries.push_back(std::move(e));
      return dir;
    }
    e.name = std::string(zip.substr(offset + kEntrySize, names));
    // The three tests become plain bools before the call, so filling in one field does not change
    // which others are read.
    read_zip64_extra(zip.substr(offset + kEntrySize + names, extras), e, e.size == 0xffffffff,
                     e.compressed_size == 0xffffffff, e.local_header == 0xffffffff);
    dir.entries.push_back(std::move(e));
    // The next entry follows directly: a 5-byte name with no extra field or comment moves the
    // offset by 51.
    offset += kEntrySize + names + extras + comments;
  }
  dir.complete = true;
  return dir;
}

std::optional<std::uint64_t> zip_data_start(std::string_view zip, const ZipDirectoryEntry& entry) {
  const auto at = entry.local_header;
  if (at > zip.size() || zip.size() - at < kLocalSize || le(zip, at, 4) != kLocalSignature) return std::nullopt;
  if (le(zip, at + 8, 2) != entry.method) return std::nullopt;
  // The lengths come from the local header, whose extra field may differ from the directory's. A
  // header at 100 with an 8-byte name and 4 extra bytes puts the data at 142.
  const std::uint64_t start = at + kLocalSize + le(zip, at + 26, 2) + le(zip, at + 28, 2);
  // A start equal to the size is allowed, as for an empty entry; the compressed size is not
  // considered here.
  if (start > zip.size()) return std::nullopt;
  return start;
}

}  // namespace updater_plugin
