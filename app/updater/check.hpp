// The game check: the game file server's version and file list compared with
// the game folder and its local list, published as the update record.
#pragma once

#include "app/updater/download_settings.hpp"
#include "app/updater/records.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

struct FileListComparison {
  std::vector<FileInfo> to_fetch;       // in remote order
  std::vector<FileInfo> remote_files;   // every remote entry; empty when the quick check ended it
  Version version;                      // the remote version
  // Entries found up to date by hashing: the local list did not name them
  // (their files are flushed to disk, so a list may name them now).
  std::size_t hashed_in_place = 0;
};

// Whether the comparison may end early, when the local version file names the
// remote version and every file of the local list is there with its size
// (the check), or always compares the whole remote list (the update step,
// which saves what it finds).
enum class Comparison { QuickCheckFirst, Whole };

// What is known of a listed file on disk, and of the local list's entry of the
// same name.
struct LocalFile {
  bool safe = false;                // the name stays inside the game folder
  bool exists = false;              // a file (links followed)
  std::uint64_t size = 0;
  const FileInfo* listed = nullptr; // the first local-list entry with this origin_name
  // The game's version file, whose text does not parse: what the local list
  // says of it is not trusted.
  bool unreadable_version = false;
};

enum class Verdict { UpToDate, Fetch, Hash };

// The decision for one remote entry before any hashing: a name that is not
// safe is fetched (and never looked at); with a local-list entry, up to date
// when its md5 matches and the size is right; without one, or for a version
// file that does not parse, the right size means the file must be hashed.
Verdict judge_entry(const FileInfo& remote, const LocalFile& local);

// Total bytes to download: file_size, or origin_size where file_size is 0.
std::uint64_t download_size(const std::vector<FileInfo>& files);

// Version file, quick check, file list and comparison (hashing in parallel on
// the worker pool). A failure's kind says what went wrong: the HTTP client's
// (Connect, TimedOut, Reset, Closed, Tls, ...), HttpStatus for an answer
// that is not the file, BadVersion for a version file that is not a version,
// BadList for a file list that cannot be read (not gzip, not UTF-8, not a
// list, larger than the bound); its text is the engine's, for the log.
rt::Task<Outcome<FileListComparison>> compare_file_lists(
    std::string base_url, std::string game_dir, FetchLimits limits = {},
    Comparison how = Comparison::QuickCheckFirst);

// A fresh check, with the fetch limits of the download settings in force: the
// new record replaces UPDATE_INFO and goes to the page. Answers the entries the
// new record stands for, in remote order (none when it found nothing to fetch).
// A failure is logged with the engine's text, sent to the page in the player's
// words with its key ("game_check_failed") and answered; the previous record
// stays. When the whole list was compared, nothing is to
// fetch and the local list lacked entries (files found up to date by hashing),
// the completed list is saved, once: the one change a check makes to the game
// folder. A check asked for while another runs shares that one's result (the
// list is fetched and inflated once); one asked for after it ended runs anew.
rt::Task<Outcome<std::vector<FileInfo>>> check_game_update();

// The page's "start_check_app": a patch query (its result ignored), a check,
// then the record's JSON text, or the player's words of the check's failure.
rt::Task<Outcome<std::string>> start_check_app();

}  // namespace launcher
