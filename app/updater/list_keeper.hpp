// The game folder's "list.pd" kept in step with a download run while it goes
// on, so that a launcher killed in the middle fetches again only the files
// that were in flight.
//
// The list only ever names a file as it is on disk: the entries the
// comparison found up to date and each downloaded entry once its file is in
// place. Of an entry still to come (or that failed) it keeps what the list
// held before the run only where that is the same file (the file went
// missing), so that the quick check still finds it missing; an entry for
// another content is left out from the first save of the run on, which comes
// before any file is placed. A file placed but not yet saved is then hashed
// after a kill, not fetched again; a saved entry never vouches for bytes that
// are not in place.
//
// Saves are gathered: the first placed entry after a save starts a short
// wait, and everything placed by then goes into one save (a whole new file,
// flushed to disk and renamed over the old one). Each save rewrites the whole
// list, so gathered saves grow apart as the list grows: one is made only while
// the bytes the keeper has written stay within a few times the list's size
// (a list that grows to N bytes costs a few times N in all, not N per second).
// The saves the run asks for itself (save_now, save_last) are always made.
//
// Before a save names a placed file, the folders that received its name are
// flushed to disk (the file itself was flushed before its rename), so that a
// power cut never leaves a list that vouches for a file that is not there; a
// folder that cannot be flushed stops the save (base/durable.hpp).
#pragma once

#include "app/updater/records.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace launcher {

class ListKeeper : public std::enable_shared_from_this<ListKeeper> {
 public:
  // `kept`: the remote entries that are in place already, in remote order;
  // `to_fetch`: the entries the run downloads; `before`: the local list as it
  // was before the run.
  static std::shared_ptr<ListKeeper> make(std::string game_dir, std::vector<FileInfo> kept,
                                          const std::vector<FileInfo>& to_fetch,
                                          const std::vector<FileInfo>& before,
                                          std::chrono::milliseconds gather = std::chrono::seconds(1));

  // An entry's file is in place at `final_path` (the download's own path of
  // it, below the game folder; any thread): it goes into the next save.
  void placed(const FileInfo& entry, const std::string& final_path);

  // Saves what is known now and waits for it (and for a save under way);
  // the error of a list that could not be written (write_list_file's), or
  // of a folder that could not be flushed (then no list is written).
  rt::Task<Outcome<void>> save_now();

  // The last save, with the downloaded entries in the order given (the
  // run's own order); nothing is saved by the keeper after it.
  rt::Task<void> save_last(std::vector<FileInfo> downloaded);

  // The list as it would be saved now.
  std::vector<FileInfo> snapshot() const;

  // The bytes every save of the keeper wrote so far.
  std::uint64_t bytes_written() const;

 private:
  ListKeeper(std::string game_dir, std::vector<FileInfo> kept, const std::vector<FileInfo>& to_fetch,
             const std::vector<FileInfo>& before, std::chrono::milliseconds gather);

  std::vector<FileInfo> snapshot_locked() const;
  std::size_t entries_locked() const;
  // Whether a gathered save of `entries` entries stays within the bytes the
  // keeper may write.
  bool gathered_save_allowed_locked(std::size_t entries) const;
  std::uint64_t estimated_bytes_locked(std::size_t entries) const;
  // Flushes the folders that received names since the last write (a failure
  // keeps them for the next write and writes nothing), then writes
  // the snapshot of generation `generation` unless a later one was written
  // already (worker pool). `reserved`: the bytes counted for it when it was
  // planned, replaced by what it wrote.
  Outcome<void> write(std::vector<FileInfo> list, std::uint64_t generation, std::uint64_t reserved);

  const std::string game_dir_;
  const std::string top_;   // the game folder, as the placed files' paths begin
  const std::chrono::milliseconds gather_;

  mutable std::mutex mutex_;
  std::vector<FileInfo> kept_;
  std::vector<FileInfo> downloaded_;
  // What the list said before the run of the files still to come, in the
  // order of the entries to fetch, and how many entries of each name are
  // still to come.
  std::vector<FileInfo> before_of_waiting_;
  std::unordered_map<std::string, std::size_t> waiting_;   // origin_name -> entries still to come
  std::uint64_t generation_ = 0;
  bool save_planned_ = false;
  bool closed_ = false;
  // The folders that received the names of placed files since the last write.
  std::set<std::string> folders_to_flush_;
  // The bytes all saves wrote, and the size of the last list written.
  std::uint64_t bytes_written_ = 0;
  std::uint64_t last_bytes_ = 0;
  std::size_t last_entries_ = 0;

  std::mutex write_mutex_;   // one write at a time
  std::uint64_t written_ = 0;
};

}  // namespace launcher
