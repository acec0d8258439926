// The download of game files for the update step: the driver. A group task
// takes its entries one after another (the next one's request goes out once
// the body before it is in); each is fetched into a ".part" file
// beside its target, resumed with a ranged request when such a file is left
// from an earlier attempt, held while the page has paused the download, hashed
// while it is written and moved (or, for a gzip entry, inflated) into place
// only once its MD5 digest matched the file list. A failed attempt is retried
// as the settings say (three times, after 500, 1000 and 2000 ms), but for a
// failure to write the game folder that no attempt mends (no space, access
// refused: stops_the_run): that stops the whole run (RunStop). One whose
// transfer broke off while the page's pause held it is not counted and goes
// on from the partial file. The progress counts each byte of a file once per
// run, however often its attempts fetch it.
//
// The driver only plans what comes next (which entries are made ready, when
// the next one starts, how the group ended); the others decide and do: the
// fetch of one entry with its attempts and their requests is entry_fetch.hpp;
// the plain decisions (which entries need a request, the ranged-then-whole
// requests, the retries) are download_rules.hpp; the body's way from the
// connection to the partial file and its digest is the body sink
// (body_sink.hpp), whose writer falls behind by pausing the transfer instead
// of buffering it; the folders, the check and the move into place are
// placing.hpp. Its limits (entries under way, buffer sets, the entries made
// ready at once) are the DownloadSettings.
#pragma once

#include "app/updater/body_sink.hpp"
#include "app/updater/download_rules.hpp"
#include "app/updater/download_settings.hpp"
#include "app/updater/entry_fetch.hpp"
#include "app/updater/placing.hpp"
#include "app/updater/records.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace launcher {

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

  // Waits until none of the paths is held, then holds them all (those who
  // asked earlier for a path go first).
  static rt::Task<Held> acquire(std::shared_ptr<PathLocks> locks, std::vector<std::string> paths);
  // Holds them all when none is held now; nothing otherwise.
  static std::optional<Held> try_acquire(const std::shared_ptr<PathLocks>& locks, std::vector<std::string> paths);

 private:
  bool try_hold(const std::vector<std::string>& paths);
  void release(const std::vector<std::string>& paths);

  rt::FairQueue line_;
  std::multiset<std::string> held_;   // under line_'s lock
};

struct GroupResult {
  std::vector<FileInfo> downloaded;
  std::vector<std::pair<FileInfo, Error>> failed;   // the entry and the last attempt's error
};

// Called with each entry and its paths once its file is in place (on a
// run-time thread).
using PlacedHook = std::function<void(const FileInfo&, const DownloadTarget&)>;

// Downloads the group's entries in order, each as plan_entry says: an empty
// file is created and counts as downloaded, a skipped entry is neither. The
// group sends one request at a time: the next entry's request goes out once
// the body of the one before is in, while that one's last bytes are still
// written and hashed, and files whose bodies are written wait for the disk to
// take them (their flush before the rename) beside the group's next files (a
// few entries are under way, with two sets of body buffers among them; the
// results keep the entries' order). After each downloaded
// entry `placed` is told and, once `paused` no longer holds the download, the
// progress is sent to the page. Every request of the run shares `settings`
// (its limits and proxy; the connections themselves are pooled by the HTTP
// engine, so every group of the run reuses them). The groups of one run share
// `stop` (none: the group has a stop of its own).
rt::Task<GroupResult> download_group_task(std::string game_dir, std::string base_url, std::vector<FileInfo> entries,
                                          std::shared_ptr<DownloadProgress> progress,
                                          std::shared_ptr<const DownloadSettings> settings,
                                          std::shared_ptr<PathLocks> locks, PauseSource paused,
                                          PlacedHook placed = {}, std::shared_ptr<RunStop> stop = {});

}  // namespace launcher
