// Where a game file goes and how it gets there: the paths and address of an
// entry below the game folder, the folders and the partial file an attempt
// starts from, the check of a finished body and its move (or, for a gzip
// entry, its inflating) into place, the run permission of a game program, and
// the empty file of an entry that has no bytes. A file replaces the one in
// place only after its digest matched, and only with its bytes on disk. All of
// it is blocking work for the worker pool; the download driver (downloader.hpp)
// calls it.
#pragma once

#include "app/updater/records.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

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
  // The list gives the download's exact size (download_limit): a partial file
  // of that size holds the whole download.
  bool download_size_known = true;

  // Every path the entry may write, for PathLocks.
  std::vector<std::string> written_paths() const;
  // The file beside the partial file that keeps the validator of the answer
  // that began it (body_sink.hpp).
  std::string validator_path() const;
};

// The paths and address of an entry below the game folder; an error when
// file_name or origin_name is not a safe relative name (then nothing of the
// entry may touch the disk).
Outcome<DownloadTarget> download_target(const std::string& game_dir, const std::string& base_url,
                                        const FileInfo& entry);

// The temporary file beside `final_path` that an inflated file is written to.
std::string inflate_temp_path(const std::string& final_path);

// Makes the folders of the partial and the final file and answers how many
// bytes the partial file holds (0 without one; a link in its place is removed,
// never followed).
Outcome<std::uint64_t> prepare_folders(const DownloadTarget& target);

// The body is complete in the partial file: checks it (`streamed_md5`, the
// digest of the partial file, for a plain entry; the inflated bytes' for a
// gzip one, inflated in reads of `inflate_piece` bytes) and answers the file
// that is to go in place (the partial file, or the inflated file beside the
// final path), its bytes maybe not on disk yet. A file whose digest did not
// match is removed. Work for the worker pool.
Outcome<std::string> check_finished(const DownloadTarget& target, const std::string& streamed_md5,
                                    std::size_t inflate_piece);

// Flushes the checked file to disk and renames it into place: mostly a wait
// for the disk (rt::run_waiting).
Outcome<void> place_checked(const DownloadTarget& target, const std::string& checked);

// Both, one after the other.
Outcome<void> finish_file(const DownloadTarget& target, const std::string& streamed_md5, std::size_t inflate_piece);

// The partial file already holds the whole download (an earlier run ended
// between its last byte and its move into place): it is hashed and checked as
// check_finished does, with no request; place_checked then puts it in place.
Outcome<std::string> check_whole_partial(const DownloadTarget& target, std::size_t inflate_piece);

// Removes the partial file of a body that ran past the listed size (the next
// attempt starts from nothing), and reports it.
void drop_oversized_partial(const DownloadTarget& target);

// The validator kept beside a partial file (for the If-Range of its resume):
// nothing when there is none, or when what is there cannot be sent (a
// partial file left by a launcher that kept none resumes without one).
std::optional<std::string> read_resume_validator(const DownloadTarget& target);

// An entry whose file is empty: an empty file replaces whatever is there.
Outcome<void> create_empty_file(const DownloadTarget& target);

// Inflates the gzip file `from` into `to` (created or truncated, a link in its
// place not followed) as a stream, reading `piece` bytes at a time and checking
// the gzip trailer; answers the MD5 of the inflated bytes. More than `max_size`
// inflated bytes fail it.
Outcome<std::string> inflate_gzip_file(const std::string& from, const std::string& to,
                                       std::uint64_t max_size = UINT64_MAX, std::size_t piece = 256u << 10);

}  // namespace launcher
