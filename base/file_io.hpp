// Whole-file reads and writes of the launcher's own files. A write goes to a
// temporary file beside the target that is then renamed over it, so a crash or
// a full disk never leaves a half-written file behind.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

// The kind of a system error number that a write met: ENOSPC and EDQUOT are
// NoSpace (the disk or the quota is full); EROFS, EACCES and EPERM are
// AccessDenied (a read-only file system, no permission); every other number
// is `otherwise`.
ErrorKind errno_kind(int code, ErrorKind otherwise);

// The error of a system error number (ENOENT is NotFound, EFBIG TooLarge,
// then errno_kind with Other) with the system's text.
Error io_error_from_errno(int code);
// A file error of the launcher's own, without a system error number.
Error io_error_custom(ErrorKind kind, std::string message);

enum class FileAccess {
  Default,     // the process's usual mode (0666 less the umask)
  OwnerOnly,   // readable and writable by the owner only (0600): files that hold secrets
};

// A regular file open for reading, for a caller that tells a file it could
// not open from one it could not read; closed when it goes.
class ReadableFile {
 public:
  // Opens the regular file at `path`; anything else there (a folder, a FIFO, a
  // device) is refused at once, without blocking.
  static Outcome<ReadableFile> open(const std::string& path);

  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&&) = delete;
  ~ReadableFile();

  // Reads the whole file; one larger than `max_size` bytes is TooLarge.
  Outcome<std::string> read_all(std::size_t max_size);

 private:
  ReadableFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;   // as the file was opened
};

// Opens and reads the whole regular file (ReadableFile's two steps). A
// missing file is NotFound, one larger than `max_size` bytes TooLarge.
Outcome<std::string> read_whole_file(const std::string& path, std::size_t max_size);

// Writes `bytes` to `path` + ".tmp" (made anew, a link in its place removed,
// never followed), flushes it to disk and renames it over `path`. On failure
// the temporary file is removed and `path` is unchanged.
Outcome<void> replace_file(const std::string& path, std::string_view bytes, FileAccess access);

// Writes `bytes` to a new temporary file beside `path` (a name no other file
// has), flushes it and renames it over `path`, so that a failed write leaves
// the old file whole. The new file takes the mode of the regular file it
// replaces, else the process's usual mode; a link at `path` is replaced, not
// followed. On failure the temporary file is removed and `path` is unchanged.
Outcome<void> replace_file_keeping_mode(const std::string& path, std::string_view bytes);

}  // namespace launcher
