/*
 * Reads regular files whole up to a caller's limit, and replaces files through a temporary one.
 * Both replace functions create that file, hand it to write_and_close, rename it and then call
 * sync_folder_of. The order matters: the bytes must be on disk before the target's name points at
 * them. Where a failed system call is reported, its errno is taken before a cleanup call can
 * change it.
 */
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace launcher {
namespace {

// Owns a descriptor, -1 meaning none, so that an early return closes it. Assigning `fd` directly
// does not close an older one.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor does not close a descriptor that now belongs elsewhere.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

ErrorKind errno_kind(int code, ErrorKind otherwise) {
  switch (code) {
    case ENOSPC:
    case EDQUOT: return ErrorKind::NoSpace;
    case EROFS:
    case EACCES:
    case EPERM: return ErrorKind::AccessDenied;
    default: return otherwise;
  }
}

Error io_error_from_errno(int code) {
  ErrorKind kind = code == ENOENT ? ErrorKind::NotFound
                   : code == EFBIG ? ErrorKind::TooLarge
                                   : errno_kind(code, ErrorKind::Other);
  return Error{kind, std::strerror(code), code};
}

Error io_error_custom(ErrorKind kind, std::string message) { return Error{kind, std::move(message)}; }

Outcome<ReadableFile> ReadableFile::open(const std::string& path) {
  // Opened without blocking, so that a FIFO or a device in the file's place
  // cannot hold the caller; only a regular file is read.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return std::unexpected(io_error_from_errno(errno));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the check and the later reads concern the
  // same file even if the path is renamed meanwhile.
  if (::fstat(f.fd, &st) != 0) return std::unexpected(io_error_from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(EISDIR));
    return std::unexpected(io_error_custom(ErrorKind::Other, "not a regular file"));
  }
  return ReadableFile(f.release(), static_cast<std::uint64_t>(st.st_size));
}

// The source is left with -1, so one of the two destructors closes the descriptor, not both.
ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

Outcome<std::string> ReadableFile::read_all(std::size_t max_size) {
  auto too_large = [] { return io_error_custom(ErrorKind::TooLarge, "file is larger than the launcher reads"); };
  // Refuses by the size seen at opening, before a byte is read.
  if (size_ > max_size) return std::unexpected(too_large());
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_from_errno(errno));
    if (n == 0) break;
    // Checked again because the file may have grown since it was opened: with a limit of 100000, a
    // read of 65536 bytes and then one of 34465 makes 100001 and is refused.
    if (out.size() + static_cast<std::size_t>(n) > max_size) return std::unexpected(too_large());
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Outcome<std::string> read_whole_file(const std::string& path, std::size_t max_size) {
  auto file = ReadableFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_all(max_size);
}

namespace {

// Writes all bytes, flushes them to disk and closes the file.
Outcome<void> write_and_close(Fd& f, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked; the next round goes on from `done`. Empty `bytes`
    // skip the loop and leave an empty file.
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error_from_errno(errno));
    // Without this, a write that takes nothing would repeat forever.
    if (n == 0) return std::unexpected(io_error_from_errno(ENOSPC));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return std::unexpected(io_error_from_errno(errno));
  // Released before the close, so that Fd does not close the same number again; a late write error
  // can still show up here.
  if (::close(f.release()) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

void sync_folder_of(const std::string& path) {
  auto dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, which stands for the current folder.
  Fd d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
}

}  // namespace

Outcome<void> replace_file_keeping_mode(const std::string& path, std::string_view bytes) {
  std::filesystem::path target(path);
  // The same folder as the target, because a rename works only within one file system.
  const std::string stem = (target.parent_path() / ("." + target.filename().string())).string();
  struct stat old {};
  // lstat looks at a link itself, so the mode of the file behind a link is not taken over.
  const bool replaces_file = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  static std::atomic<unsigned> counter{0};
  std::string tmp;
  Fd f;
  for (int attempt = 0; attempt < 100 && f.fd < 0; ++attempt) {
    // The process id keeps processes apart and the counter keeps threads apart: "cfg/a.json" may
    // give "cfg/.a.json.812.0.tmp". A name already taken leads to another try with the next
    // number.
    tmp = stem + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (f.fd < 0 && errno != EEXIST) return std::unexpected(io_error_from_errno(errno));
  }
  if (f.fd < 0) return std::unexpected(io_error_from_errno(EEXIST));
  auto fail = [&](Error e) -> Outcome<void> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // The mode given to open is cut by the umask, so the old one is set explicitly; the mask drops
  // the file type bits, 0100640 becoming 0640.
  if (replaces_file && ::fchmod(f.fd, old.st_mode & 07777) != 0) return fail(io_error_from_errno(errno));
  if (auto written = write_and_close(f, bytes); !written) return fail(written.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(io_error_from_errno(errno));
  sync_folder_of(path);
  return {};
}

Outcome<void> replace_file(const std::string& path, std::string_view bytes, FileAccess access) {
  const std::string tmp = path + ".tmp";
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  // `code` is a copy of errno made by the caller, so the unlink cannot overwrite it.
  auto fail = [&](int code) -> Outcome<void> {
    ::unlink(tmp.c_str());
    return std::unexpected(io_error_from_errno(code));
  };
  // The temporary file is ours: whatever an earlier run left in its place (a
  // file, a link) is removed, and the new one is made without following a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error_from_errno(errno));
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (f.fd < 0) return std::unexpected(io_error_from_errno(errno));
  if (access == FileAccess::OwnerOnly && ::fchmod(f.fd, 0600) != 0) return fail(errno);
  if (auto written = write_and_close(f, bytes); !written) {
    ::unlink(tmp.c_str());
    return std::unexpected(written.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here changes nothing for the caller.
  sync_folder_of(path);
  return {};
}

}  // namespace launcher
