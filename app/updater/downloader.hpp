// The download of game files for the update step. A group task takes its
// entries one after another; each is fetched into a ".part" file beside its
// target, resumed with a ranged request when such a file is left from an
// earlier attempt, held while the page has paused the download, hashed while
// it is written and moved (or, for a gzip entry, inflated) into place only once
// its MD5 digest matched the file list. A failed attempt is retried three
// times, after 500, 1000 and 2000 ms.
//
// Bytes go from the connection to the file as they arrive: the HTTP engine
// hands each piece to the entry's body sink (body_sink.hpp), whose writer
// appends and hashes it on the worker pool, and a writer that falls behind
// pauses the transfer instead of buffering it.
#pragma once

#include "app/updater/body_sink.hpp"
#include "app/updater/download_rules.hpp"
#include "app/updater/state.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "platform/http.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace launcher {

// What every request of one download run shares: its time-outs and proxy.
// The connections themselves are pooled by the HTTP engine, so every group
// of the run reuses them.
struct DownloadClient {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // No byte for this long while not paused fails the attempt (which is then
  // retried and resumed).
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // Fewer bytes than this within a window of this length while not paused (a
  // server that trickles a few bytes a second) fails the attempt too.
  std::uint64_t low_speed_bytes = 60 * 1024;
  std::chrono::milliseconds low_speed_window{std::chrono::seconds(60)};
  platform::http::Proxy proxy;
};

// The files that entries of one run are writing right now: an entry waits
// until no other entry writes one of its files.
class PathLocks {
 public:
  class Held {
   public:
    Held(std::shared_ptr<PathLocks> owner, std::vector<std::string> paths)
        : owner_(std::move(owner)), paths_(std::move(paths)) {}
    Held(Held&&) = default;
    Held& operator=(Held&&) = default;
    ~Held();

   private:
    std::shared_ptr<PathLocks> owner_;
    std::vector<std::string> paths_;
  };

  // Waits (in 16 ms steps) until none of the paths is held, then holds them all.
  static rt::Task<Held> acquire(std::shared_ptr<PathLocks> locks, std::vector<std::string> paths);

 private:
  bool try_hold(const std::vector<std::string>& paths);
  void release(const std::vector<std::string>& paths);

  std::mutex mutex_;
  std::multiset<std::string> held_;
};

// Where one entry goes.
struct DownloadTarget {
  std::string url;             // base address "/" file_name
  std::string download_path;   // game folder / file_name
  std::string final_path;      // game folder / origin_name
  std::string partial_path;    // download_path + ".part"
  std::string md5;             // expected digest of the final file
  bool gzip = false;           // bit 0 of flag: the download is inflated into final_path
  // The most bytes the download may have (a server that sends more is not
  // sending this file) and the size of the final file, which an inflated
  // file may not pass either.
  std::uint64_t download_limit = 0;
  std::uint64_t final_size = 0;

  // Every path the entry may write, for PathLocks.
  std::vector<std::string> written_paths() const;
};

// The paths and address of an entry below the game folder; an error when
// file_name or origin_name is not a safe relative name (then nothing of the
// entry may touch the disk).
std::expected<DownloadTarget, std::string> download_target(const std::string& game_dir, const std::string& base_url,
                                                           const FileInfo& entry);

// The temporary file beside `final_path` that an inflated file is written to.
std::string inflate_temp_path(const std::string& final_path);

struct GroupResult {
  std::vector<FileInfo> downloaded;
  std::vector<std::pair<FileInfo, std::string>> failed;   // the entry and the last attempt's error
};

// Called with each entry once its file is in place (on a run-time thread).
using PlacedHook = std::function<void(const FileInfo&)>;

// Downloads the group's entries in order. An entry of size 0 whose digest is
// that of no bytes is created as an empty file and counts as downloaded; other
// entries of size 0 are skipped. After each downloaded entry `placed` is told
// and the progress is sent to the page.
rt::Task<GroupResult> download_group_task(std::string game_dir, std::string base_url, std::vector<FileInfo> entries,
                                          std::shared_ptr<DownloadProgress> progress,
                                          std::shared_ptr<const DownloadClient> client,
                                          std::shared_ptr<PathLocks> locks, PlacedHook placed = {});

// One entry with up to three retries; the error is the last attempt's. The
// body passes through `buffers` (those of the entry's group).
rt::Task<Outcome<void>> download_with_retry(const DownloadTarget& target, std::shared_ptr<DownloadProgress> progress,
                                            const DownloadClient& client, std::shared_ptr<BodyBuffers> buffers);

// One attempt.
rt::Task<Outcome<void>> download_file(const DownloadTarget& target, std::shared_ptr<DownloadProgress> progress,
                                      const DownloadClient& client, std::shared_ptr<BodyBuffers> buffers);

// Inflates the gzip file `from` into `to` (created or truncated, a link in its
// place not followed) as a stream, checking the gzip trailer; answers the MD5
// of the inflated bytes. More than `max_size` inflated bytes fail it. Blocking.
Outcome<std::string> inflate_gzip_file(const std::string& from, const std::string& to,
                                       std::uint64_t max_size = UINT64_MAX);

}  // namespace launcher
