// Whole-file reads and writes of the launcher's own files. A write goes to a
// temporary file beside the target that is then renamed over it, so a crash or
// a full disk never leaves a half-written file behind.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace launcher {

// A file-system error as the launcher reports it.
struct IoError {
  int code = 0;             // errno; 0 for an error without a system error number
  std::string kind;         // "NotFound", "PermissionDenied", ...
  std::string message;      // the system's text
  // "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"
  std::string describe() const;
  // The system's message followed by its error number, for display.
  std::string display() const;
};

// The I/O error of a system error number (its kind and the system's text).
IoError io_error_from_errno(int code);
// An I/O error that has no system error number.
IoError io_error_custom(std::string kind, std::string message);

enum class FileAccess {
  Default,     // the process's usual mode (0666 less the umask)
  OwnerOnly,   // readable and writable by the owner only (0600): files that hold secrets
};

// Reads the whole regular file; anything else at the path (a folder, a FIFO, a
// device) is refused at once, without blocking, as an open failure. A file
// larger than `max_size` bytes is an error of kind "FileTooLarge".
// `open_failed`, when given, tells whether the error came from opening the file
// (rather than from reading it).
std::expected<std::string, IoError> read_whole_file(const std::string& path, std::size_t max_size,
                                                    bool* open_failed = nullptr);

// Writes `bytes` to `path` + ".tmp" (made anew, a link in its place removed,
// never followed), flushes it to disk and renames it over `path`. On failure
// the temporary file is removed and `path` is unchanged.
std::expected<void, IoError> replace_file(const std::string& path, std::string_view bytes, FileAccess access);

// Writes `bytes` to a new temporary file beside `path` (a name no other file
// has), flushes it and renames it over `path`, so that a failed write leaves
// the old file whole. The new file takes the mode of the regular file it
// replaces, else the process's usual mode; a link at `path` is replaced, not
// followed. On failure the temporary file is removed and `path` is unchanged.
std::expected<void, IoError> replace_file_keeping_mode(const std::string& path, std::string_view bytes);

}  // namespace launcher
