// The central directory of a ZIP package as the installer hand-off reads it
// beside the archive reader: each entry's system and Unix type, compression
// method, CRC-32, sizes and the place of its local header (ZIP64 values
// included), and where an entry's data begins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater_plugin {

struct ZipDirectoryEntry {
  std::uint16_t made_by = 0;  // the system in the high byte (3: Unix)
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header = 0;  // offset of the entry's local header
  std::uint32_t external_attributes = 0;
  std::string name;

  // The Unix file type (S_IFMT bits) of an entry made on Unix; 0 otherwise.
  std::uint32_t unix_type() const;
};

struct ZipDirectory {
  std::vector<ZipDirectoryEntry> entries;  // those read, in the directory's order
  bool complete = false;                   // the directory was found and every entry read whole
};

// The central directory of the archive in `zip` (through the ZIP64 end
// record when there is one). Entries are read up to the first that does not
// fit the archive (the last one read may be only its fixed part, without its
// name and extra field, when they run past the end); none when no end record
// is found.
ZipDirectory read_zip_directory(std::string_view zip);

// Where the data of `entry` begins: after its local header, which must be
// inside `zip` and name the same method. Nothing otherwise.
std::optional<std::uint64_t> zip_data_start(std::string_view zip, const ZipDirectoryEntry& entry);

}  // namespace updater_plugin
