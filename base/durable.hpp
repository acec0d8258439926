// Durability of the game files. A file is renamed into place only once its
// bytes are on disk, and a list names it only once the folders that received
// its name are on disk too, so that a power cut never leaves a list that
// vouches for a file of zeros or for a name that is not there.
//
// Every step that reaches the disk goes through the DiskSteps in force: the
// real ones, or a test's, which records the steps in order and fails any of
// them (ScopedDiskSteps).
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace launcher {

// Whether a flush follows a link at the path: the launcher's own files
// refuse one, a game file found in place follows it (as its hashing does).
enum class Links { Refused, Followed };

// The steps of durability, one system call each; the kind of a failure comes
// from its errno (errno_kind with Write).
class DiskSteps {
 public:
  virtual ~DiskSteps() = default;
  // The bytes and the size of the regular file at `path` are on disk (a file
  // that keeps nothing, a pipe, has nothing to flush).
  virtual Outcome<void> flush_file(const std::string& path, Links links) = 0;
  // The names the folder `path` received are on disk (a folder that is gone
  // holds none).
  virtual Outcome<void> flush_folder(const std::string& path) = 0;
  // `from` is renamed over `to`.
  virtual Outcome<void> rename(const std::string& from, const std::string& to) = 0;
};

// The steps in force.
DiskSteps& disk_steps();

// Puts `steps` in force while it lives, then those before it again.
class ScopedDiskSteps {
 public:
  explicit ScopedDiskSteps(DiskSteps& steps);
  ~ScopedDiskSteps();
  ScopedDiskSteps(const ScopedDiskSteps&) = delete;
  ScopedDiskSteps& operator=(const ScopedDiskSteps&) = delete;

 private:
  DiskSteps* before_;
};

// Starts writing `length` bytes of `fd` from `offset` back to disk without
// waiting for it (on Linux sync_file_range with SYNC_FILE_RANGE_WRITE), so
// that the flush before the file's rename finds little left to do. A hint:
// failures are ignored, and it makes nothing durable by itself.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

Outcome<void> flush_file(const std::string& path, Links links = Links::Refused);
Outcome<void> flush_folder(const std::string& path);

// Flushes each folder of the set in turn; the first that fails ends it with
// its error (the list that depends on them is then not to be written).
Outcome<void> flush_folders(const std::set<std::string>& folders);

// The folders whose names must be on disk before a list names `file`: its own
// folder and each one above it up to `top` (a new folder is a new name in the
// one above), for paths as lexically_normal gives them.
std::vector<std::string> folders_naming(const std::string& file, const std::string& top);

// Puts the file `from` in place at `to`: its bytes are flushed, then it is
// renamed over `to`. A file that could not be flushed may hold anything: it
// is removed ("fail to flush file" in the log). One that could not be renamed
// stays where it is. Its name is durable once folders_naming(to, top) are
// flushed (flush_folders, before the list that names it is written).
Outcome<void> place_durably(const std::string& from, const std::string& to);

}  // namespace launcher
