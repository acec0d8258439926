/*
 * Flushes files and folders and renames files through a swappable set of disk steps. A global
 * atomic pointer names the set in force, at first the one that makes the real system calls. The
 * free functions load that pointer and forward to it, and a scoped object swaps it for its
 * lifetime. Placing a file flushes its bytes and then renames it; flushing the folders that name
 * it is left to the caller.
 */
#include "base/durable.hpp"

#include "base/file_io.hpp"
#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace launcher {
namespace {

Error errno_failure(int code) {
  return Error{errno_kind(code, ErrorKind::Write), std::error_code(code, std::generic_category()).message()};
}

// Opens `path` with `flags` and waits until `sync` of it succeeds. For a
// file, EINVAL (a file that keeps nothing) counts as done; for a folder, its
// absence does (a folder that is gone holds no names to keep).
Outcome<void> open_and_sync(const std::string& path, int flags, int (*sync)(int), bool folder) {
  int fd = ::open(path.empty() ? "." : path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 && folder && errno == ENOENT) return {};
  if (fd < 0) return std::unexpected(errno_failure(errno));
  // The errno is copied before close, which may overwrite it. An interrupted sync resets the copy
  // to 0 and tries again, so a success after EINTR leaves 0 behind.
  int code = 0;
  while (sync(fd) != 0 && (code = errno) == EINTR) code = 0;
  ::close(fd);
  if (code == 0 || (code == EINVAL && !folder)) return {};
  return std::unexpected(errno_failure(code));
}

class RealSteps final : public DiskSteps {
 public:
  Outcome<void> flush_file(const std::string& path, Links links) override {
    // Without blocking: a FIFO in the file's place cannot hold the caller.
    const int follow = links == Links::Refused ? O_NOFOLLOW : 0;
    return open_and_sync(path, O_RDONLY | O_NONBLOCK | follow, ::fdatasync, false);
  }
  Outcome<void> flush_folder(const std::string& path) override {
    return open_and_sync(path, O_RDONLY | O_DIRECTORY, ::fsync, true);
  }
  Outcome<void> rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_failure(errno));
    return {};
  }
};

RealSteps g_real_steps;
std::atomic<DiskSteps*> g_steps{&g_real_steps};

}  // namespace

DiskSteps& disk_steps() { return *g_steps.load(); }

// The exchange installs the new steps and yields the old ones in one atomic operation. Nested
// scopes must end in reverse order, or a destructor puts back steps that may be gone.
ScopedDiskSteps::ScopedDiskSteps(DiskSteps& steps) : before_(g_steps.exchange(&steps)) {}
ScopedDiskSteps::~ScopedDiskSteps() { g_steps.store(before_); }

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  if (fd < 0 || length == 0) return;
#ifdef __linux__
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
#endif
}

Outcome<void> flush_file(const std::string& path, Links links) { return disk_steps().flush_file(path, links); }

Outcome<void> flush_folder(const std::string& path) { return disk_steps().flush_folder(path); }

Outcome<void> flush_folders(const std::set<std::string>& folders) {
  auto& steps = disk_steps();
  for (const auto& folder : folders) {
    if (auto flushed = steps.flush_folder(folder); !flushed) return flushed;
  }
  return {};
}

std::vector<std::string> folders_naming(const std::string& file, const std::string& top) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  const fs::path top_path(top);
  // For file a/b/c.bin and top a this yields a/b, then a. If top is never met, a relative path
  // ends at an empty parent and an absolute one at the root, which is its own parent.
  for (auto folder = fs::path(file).parent_path(); !folder.empty(); folder = folder.parent_path()) {
    out.push_back(folder.string());
    if (folder == top_path || folder == folder.parent_path()) break;
  }
  return out;
}

// The steps are looked up once, so the flush and the rename go to the same set.
Outcome<void> place_durably(const std::string& from, const std::string& to) {
  auto& steps = disk_steps();
  if (auto flushed = steps.flush_file(from, Links::Refused); !flushed) {
    log::error("launcher_lib", "fail to flush file: {}", flushed.error().text);
    ::unlink(from.c_str());
    return flushed;
  }
  return steps.rename(from, to);
}

}  // namespace launcher
