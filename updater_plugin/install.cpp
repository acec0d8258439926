#include "updater_plugin/install.hpp"

#include "base/deflate64.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/self_update.hpp"
#include "updater_plugin/zip_directory.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace updater_plugin {
namespace {

namespace log = launcher::log;

std::string system_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

Outcome<void> io_failure(int err) { return fail(ErrorKind::Other, system_text(err)); }

Outcome<void> archive_failure(std::string text) { return fail(ErrorKind::Other, std::move(text)); }

// ---------------------------------------------------------------------------
// Names inside the archive
// ---------------------------------------------------------------------------

// Why a name (of an entry, or of what a link names) could leave the folder or
// is no plain relative path; nothing when it is one.
std::optional<std::string> unsafe_name(std::string_view name) {
  using launcher::NameFault;
  const auto fault = launcher::name_fault(name, kArchiveNameRules);
  if (!fault) return std::nullopt;
  switch (*fault) {
    case NameFault::Empty: return "an entry has no name";
    case NameFault::ControlCharacter: return "an entry's name holds a control character";
    case NameFault::Backslash: return "an entry's name holds a backslash";
    case NameFault::Absolute: return "an entry's name is an absolute path";
    case NameFault::DriveLetter: return "an entry's name begins with a drive letter";
    case NameFault::ParentPiece: return "an entry's name leads out of the folder";
    case NameFault::NotUtf8:     // not among the archive's rules
    case NameFault::DotPiece: break;
  }
  return "an entry's name is no plain relative path";
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

// A failure of the archive reader as the Archive error.
Outcome<void> read_failure(archive* a) {
  const char* why = archive_error_string(a);
  std::string reason = why ? why : "unreadable data";
  if (reason.find("nsupported") != std::string::npos || reason.find("not supported") != std::string::npos)
    return archive_failure(std::string(kUnsupportedArchive) + reason);
  return archive_failure(std::string(kInvalidArchive) + reason);
}

// A refusal of the disk writer: its own safety checks (a path through a link,
// "..") refuse a hostile entry without a system error number; anything else
// is a failure to write.
Outcome<void> write_failure(archive* disk) {
  const char* why = archive_error_string(disk);
  if (archive_errno(disk) <= 0 && why) return archive_failure(std::string(kInvalidArchive) + why);
  log::error(kLogTarget, "cannot write an extracted file: {}", why ? why : "unknown error");
  return archive_failure(std::string(kArchiveIo));
}

// Whether the central directory gives an entry the Unix type of a pipe, a
// device or a socket (the archive reader hands pipes on as plain files, so
// the directory itself is looked at). A directory that cannot be found is
// left to the reader.
bool names_a_special_file(const ZipDirectory& dir) {
  for (const auto& e : dir.entries) {
    const auto type = e.unix_type();
    if (type == 0010000 || type == 0020000 || type == 0060000 || type == 0140000) return true;
  }
  return false;
}

// Writes the data of a Deflate64 entry (method 9, which the archive reader
// cannot inflate), beginning at `start` in `zip`, to the disk writer's
// current entry: never more than the directory's size, and the stream must
// end exactly there, at the end of the entry's compressed bytes, with the
// directory's CRC-32.
Outcome<void> write_deflate64_entry(std::string_view zip, const ZipDirectoryEntry& e, std::uint64_t start, archive* disk) {
  if (start > zip.size() || zip.size() - start < e.compressed_size)
    return archive_failure(std::string(kInvalidArchive) + "a Deflate64 entry runs past the end of the archive");
  const auto data = zip.substr(start, e.compressed_size);
  launcher::Deflate64Decoder decoder(e.size);
  uLong crc = ::crc32_z(0, nullptr, 0);
  la_int64_t offset = 0;
  std::optional<Outcome<void>> write_error;
  auto out = [&](std::string_view piece) {
    crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
    if (archive_write_data_block(disk, piece.data(), piece.size(), offset) < ARCHIVE_WARN) {
      write_error = write_failure(disk);
      return false;
    }
    offset += static_cast<la_int64_t>(piece.size());
    return true;
  };
  constexpr std::size_t kPiece = 1 << 16;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    if (!decoder.feed(data.substr(at, kPiece), out)) {
      if (write_error) return *write_error;
      return archive_failure(std::string(kInvalidArchive) + decoder.error());
    }
  }
  if (!decoder.done()) return archive_failure(std::string(kInvalidArchive) + "unexpected end of Deflate64 stream");
  if (decoder.size() != e.size) return archive_failure(std::string(kInvalidArchive) + "a Deflate64 entry is shorter than its size");
  if (crc != e.crc32) return archive_failure(std::string(kInvalidArchive) + "a Deflate64 entry's CRC-32 does not match");
  return {};
}

// Extracts every entry of the ZIP in `bytes` below `folder` (a canonical path).
Outcome<void> extract_zip(std::string_view bytes, const fs::path& folder) {
  const auto zip_dir = read_zip_directory(bytes);
  if (names_a_special_file(zip_dir))
    return archive_failure(std::string(kInvalidArchive) + "an entry is a device, a pipe or a socket");
  // Deflate64 entries by where their data begins.
  std::map<std::uint64_t, const ZipDirectoryEntry*> deflate64;
  for (const auto& e : zip_dir.entries) {
    if (e.method != 9) continue;
    if (auto start = zip_data_start(bytes, e)) deflate64.emplace(*start, &e);
  }
  ArchiveReader reader;
  DiskWriter disk;
  if (!reader.a || !disk.a) return archive_failure(std::string(kArchiveIo));
  archive_read_support_format_zip(reader.a);
  if (archive_read_open_memory(reader.a, bytes.data(), bytes.size()) != ARCHIVE_OK) return read_failure(reader.a);
  // No owner, permission bits beyond the plain ones, ACL, attributes or flags
  // are restored; nothing is extracted through a link; nothing is overwritten.
  archive_write_disk_set_options(disk.a, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                             ARCHIVE_EXTRACT_NO_OVERWRITE);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return read_failure(reader.a);
    // The reader has read the entry's local header and nothing of its data.
    const auto data_start = static_cast<std::uint64_t>(archive_filter_bytes(reader.a, 0));

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    if (auto why = unsafe_name(name)) return archive_failure(std::string(kInvalidArchive) + *why);
    const auto type = archive_entry_filetype(entry);
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      if (auto why = unsafe_name(hardlink)) return archive_failure(std::string(kInvalidArchive) + "a hard link: " + *why);
      archive_entry_set_hardlink(entry, (folder / hardlink).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // A link may only name a path below its own folder: it then cannot lead
      // out of the folder, also through other links.
      if (!target || unsafe_name(target))
        return archive_failure(std::string(kInvalidArchive) + "a symbolic link leads out of the folder");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return archive_failure(std::string(kInvalidArchive) + "an entry is a device, a pipe or a socket");
    }
    // A Deflate64 entry is inflated here, found in the central directory by
    // where its data begins.
    const ZipDirectoryEntry* deflate64_entry = nullptr;
    if (type == AE_IFREG) {
      if (auto found = deflate64.find(data_start); found != deflate64.end()) {
        deflate64_entry = found->second;
        if (deflate64_entry->flags & 1) return archive_failure(std::string(kUnsupportedArchive) + "an encrypted Deflate64 entry");
        if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) != deflate64_entry->size)
          return archive_failure(std::string(kInvalidArchive) + "a Deflate64 entry's headers give two sizes");
      } else if (std::string_view(archive_format_name(reader.a)).find("deflation-64-bit") != std::string_view::npos) {
        return archive_failure(std::string(kInvalidArchive) + "a Deflate64 entry is not in the central directory");
      }
    }
    const bool directory = type == AE_IFDIR;
    const auto perm = archive_entry_perm(entry);
    archive_entry_set_perm(entry, directory ? 0700 : (perm & 0111 ? 0700 : 0600));
    archive_entry_acl_clear(entry);
    archive_entry_xattr_clear(entry);
    archive_entry_set_fflags(entry, 0, 0);
    archive_entry_set_pathname(entry, (folder / name).c_str());

    if (archive_write_header(disk.a, entry) < ARCHIVE_WARN) return write_failure(disk.a);
    if (deflate64_entry) {
      if (auto written = write_deflate64_entry(bytes, *deflate64_entry, data_start, disk.a); !written) return written;
    } else if (archive_entry_size(entry) > 0 || !archive_entry_size_is_set(entry)) {
      for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int rb = archive_read_data_block(reader.a, &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb < ARCHIVE_WARN) return read_failure(reader.a);
        if (archive_write_data_block(disk.a, block, size, offset) < ARCHIVE_WARN) return write_failure(disk.a);
      }
    }
    if (archive_write_finish_entry(disk.a) < ARCHIVE_WARN) return write_failure(disk.a);
  }
  if (archive_write_close(disk.a) < ARCHIVE_WARN) return write_failure(disk.a);
  return {};
}

// The first regular file of the folder's top level (in the file system's
// order) whose extension is "exe" or "msi"; a folder or a link of such a name
// is never the installer.
Outcome<std::pair<fs::path, PackageKind>> installer_in(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ErrorKind::Other, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ErrorKind::Other, ec.message());
    const auto type = it->symlink_status(ec).type();
    if (ec) return fail(ErrorKind::Other, ec.message());
    if (type != fs::file_type::regular) continue;
    auto ext = it->path().extension();
    if (ext == ".exe") return std::pair{it->path(), PackageKind::Executable};
    if (ext == ".msi") return std::pair{it->path(), PackageKind::Msi};
  }
  if (ec) return fail(ErrorKind::Other, ec.message());
  return fail(ErrorKind::Other, std::string(kNoBinaryInArchive));
}

// A new folder of the owner's alone: "<app>-<version>-updater-" and six random characters.
Outcome<fs::path> make_temporary_folder(const Update& update) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(ErrorKind::Other, ec.message());
  std::string pattern = (base / (update.app_name + "-" + update.version + "-updater-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    int err = errno;
    return fail(ErrorKind::Other, err == EEXIST ? "too many temporary files" : system_text(err));
  }
  auto folder = fs::canonical(pattern, ec);
  if (ec) return fail(ErrorKind::Other, ec.message());
  return folder;
}

// Writes the package into a file that did not exist (never through a link).
Outcome<void> write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return io_failure(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return io_failure(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return io_failure(errno);
  return {};
}

bool has_any(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

}  // namespace

Outcome<PackageKind> package_kind(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.size() >= magic.size() && b.substr(0, magic.size()) == magic; };
  using namespace std::string_view_literals;
  if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv) || starts("PK\x07\x08"sv) || starts("PK00PK\x03\x04"sv))
    return PackageKind::Zip;
  if (starts("MZ"sv)) return PackageKind::Executable;
  if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return PackageKind::Msi;
  return fail(ErrorKind::Other, std::string(kPackageFormat));
}

std::string quote_executable_argument(std::string_view arg) {
  const bool enclose = arg.empty() || has_any(arg, " \t/");
  std::string out;
  if (enclose) out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(enclose ? backslashes * 2 : backslashes, '\\');
  if (enclose) out.push_back('"');
  return out;
}

std::string escape_msi_argument(std::string_view arg) {
  if (arg.empty()) return "\"\"\"\"";
  if (!has_any(arg, " \"")) return std::string(arg);
  std::string escaped;
  for (char c : arg) {
    if (c == '"') {
      escaped += "\"\"\"\"";
    } else {
      escaped.push_back(c);
    }
  }
  auto eq = escaped.find('=');
  if (escaped.starts_with('-') && eq != std::string::npos)
    return escaped.substr(0, eq) + "=\"\"" + escaped.substr(eq + 1) + "\"\"";
  return "\"\"" + escaped + "\"\"";
}

std::vector<std::string> installer_arguments(PackageKind kind, InstallMode mode, const std::string& installer,
                                             const std::vector<std::string>& own_args,
                                             const std::vector<std::string>& installer_args) {
  std::vector<std::string> out;
  if (kind == PackageKind::Msi) {
    out = {"/i", "\"" + installer + "\""};
    out.push_back(mode == InstallMode::BasicUi ? "/qb+" : mode == InstallMode::Quiet ? "/quiet" : "/passive");
    out.push_back("/promptrestart");
    out.insert(out.end(), installer_args.begin(), installer_args.end());
    out.push_back("AUTOLAUNCHAPP=True");
    std::string launch_args;
    for (const auto& a : own_args) launch_args += (launch_args.empty() ? "" : " ") + escape_msi_argument(a);
    out.push_back("LAUNCHAPPARGS=\"" + launch_args + "\"");
    return out;
  }
  if (mode == InstallMode::Quiet) out = {"/S", "/R"};
  if (mode == InstallMode::Passive) out = {"/P", "/R"};
  out.push_back("/UPDATE");
  out.push_back("/ARGS");
  for (const auto& a : own_args) out.push_back(quote_executable_argument(a));
  out.insert(out.end(), installer_args.begin(), installer_args.end());
  return out;
}

std::string msiexec_program(const char* system_root) {
  if (!system_root || !launcher::text::valid_utf8(system_root)) return "msiexec.exe";
  return std::string(system_root) + "\\System32\\msiexec.exe";
}

Outcome<Handoff> prepare_installer(const Update& update, std::string_view package) {
  auto kind = package_kind(package);
  if (!kind) return std::unexpected(kind.error());
  auto folder = make_temporary_folder(update);
  if (!folder) return std::unexpected(folder.error());

  Handoff h;
  h.folder = *folder;
  if (*kind == PackageKind::Zip) {
    if (auto ok = extract_zip(package, h.folder); !ok) return std::unexpected(ok.error());
    auto found = installer_in(h.folder);
    if (!found) return std::unexpected(found.error());
    h.installer = found->first;
    h.kind = found->second;
  } else {
    h.kind = *kind;
    h.installer = h.folder / (update.app_name + "-" + update.version + "-installer" +
                              (h.kind == PackageKind::Msi ? ".msi" : ".exe"));
    if (auto ok = write_new_file(h.installer, package); !ok) return std::unexpected(ok.error());
  }

  const InstallMode mode = update.config.windows ? update.config.windows->install_mode : InstallMode::Passive;
  std::vector<std::string> own_args;
  if (update.current_exe_args.size() > 1) own_args.assign(update.current_exe_args.begin() + 1, update.current_exe_args.end());
  h.args = installer_arguments(h.kind, mode, h.installer.string(), own_args, update.installer_args);
  h.program = h.kind == PackageKind::Msi ? msiexec_program(std::getenv("SYSTEMROOT")) : h.installer.string();
  return h;
}

Outcome<void> start_handoff(const Handoff& handoff) {
  log::info(kLogTarget, "starting the installer {}", launcher::text::debug_quote(handoff.program));
  if (auto started = platform::start_installer(handoff.program, handoff.args); !started)
    return std::unexpected(started.error());
  return {};
}

Outcome<void> install_update_package(const Update& update, const VerifiedPackage& package) {
  auto handoff = prepare_installer(update, package.bytes());
  if (!handoff) return std::unexpected(handoff.error());
  if (auto started = start_handoff(*handoff); !started) return started;
  log::info(kLogTarget, "the installer has started; the launcher ends");
  log::flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace updater_plugin
