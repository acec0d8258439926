// The decisions of a game file download, apart from any socket or file: how the
// entries to fetch are split into groups, what becomes of an entry of size 0,
// the requests of one attempt and what to do with each answer, how long to wait
// before another attempt, when to tell the page about the progress, and the
// texts of the progress and error events. The download driver and the update
// step carry them out.
#pragma once

#include "app/updater/records.hpp"
#include "base/backoff.hpp"
#include "base/error.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// ---- groups -------------------------------------------------------------------

struct GroupLimits {
  // Up to this many entries are downloaded one after another by a single task.
  std::size_t single_group_limit = 96;
  // More entries are spread over this many tasks that run at the same time.
  std::size_t group_count = 8;
};

// At most 96 entries: one group with all of them, in order. More: exactly 8
// groups, entry i in group i mod 8, each keeping the entries' order. No entries:
// no group. (96 and 8 are the defaults of `limits`.)
std::vector<std::vector<FileInfo>> split_into_groups(std::vector<FileInfo> entries, GroupLimits limits = {});

// ---- entries of size 0 ----------------------------------------------------------

// The MD5 digest of no bytes.
inline constexpr std::string_view kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

enum class EntryPlan {
  Download,      // fetched from the server
  CreateEmpty,   // made an empty file in place, without a request
  Skip,          // left alone: neither downloaded nor failed
};

// An entry whose origin_size is not 0 is downloaded. One of size 0 whose md5 is
// that of no bytes becomes an empty file; any other entry of size 0 is skipped.
EntryPlan plan_entry(const FileInfo& entry);

// ---- addresses ----------------------------------------------------------------

// The address of a game file: the base address, "/" and the file's name, each
// of its pieces percent-encoded as a URL path segment (every byte but letters,
// digits, "-._~" and "!$&'()*+,;=:@"), so that the name reaches the server as
// the path it is: "%2e%2e" stays those six characters, not "..". "/" separates
// folders (the caller has turned "\\" into "/").
std::string file_url(std::string_view base_url, std::string_view name);

// ---- retries ------------------------------------------------------------------

// The attempts of one entry: by default three retries (at most 4 attempts),
// the first after 500 ms, each further one after twice as long.
using RetryPolicy = Backoff;

// The wait before the next attempt once `failed` attempts have failed (by
// default 1, 2, 3: 500, 1000, 2000 ms); nothing when no attempt is left.
std::optional<std::chrono::milliseconds> retry_wait(std::uint32_t failed, const RetryPolicy& policy = {});

// Whether a failure of a file is one that no attempt mends and that stops the
// whole run: the game folder has no space left, or it refuses the write
// (NoSpace, AccessDenied). The file is not tried again, and no other file of
// the run is started.
bool stops_the_run(ErrorKind kind);

// "下载 <url> 失败(1/3), 500ms 后重试: <error>" (3: the policy's retries)
std::string retry_warning(std::string_view url, std::uint32_t failed, std::chrono::milliseconds wait,
                          std::string_view error, const RetryPolicy& policy = {});

// "下载 <url> 暂停时连接中断, 继续下载: <error>": an attempt the page's pause
// broke off, which is not counted.
std::string pause_break_note(std::string_view url, std::string_view error);

// ---- the answer to a ranged request --------------------------------------------

enum class AnswerAction {
  Append,    // the body continues the partial file at its end
  Restart,   // the body is the whole file: the partial file is dropped and the body written from 0
  Refetch,   // the body is dropped; the whole file is asked for again without a range
};

// What to do with the answer to "Range: bytes=<offset>-". A 206 continues the
// partial file only when its Content-Range starts at the offset; a 206 that
// starts elsewhere or names no range is not trusted and the file is fetched
// again whole. A 200 to a resumed request is the whole file; any other status
// (and a 200 to a request from 0) asks again without a range.
AnswerAction decide_answer(int status, std::uint64_t offset, std::optional<std::string_view> content_range);

// The first byte of "bytes <first>-<last>/<total>"; nothing for any other form.
std::optional<std::uint64_t> content_range_start(std::string_view value);

// Whether the answer to the request without a range may be written as the file.
inline bool refetch_answer_usable(int status) { return status >= 200 && status < 300; }

// ---- the requests of one attempt -------------------------------------------------

// An attempt first asks for the file from the partial file's end (from 0
// without one); when that answer cannot be used it asks once more for the
// whole file, without a range.
enum class FileRequest { Ranged, Whole };

// What to do with an answer, from its status and headers.
enum class HeadStep {
  Append,     // write the body at the partial file's end
  Restart,    // write the body from byte 0 (the partial file is dropped)
  AskWhole,   // drop the body and send the request for the whole file
  Refuse,     // drop the body: the attempt fails with the answer's status
};

// The ranged request's answer as decide_answer says (Refetch: AskWhole); the
// whole file's answer is written from byte 0 when refetch_answer_usable, else
// refused. `encoded`: the answer came in a content coding (and is decoded, or
// fails as it arrives): its ranges count the coded bytes, not the file's, so
// only an answer that carries the whole body is written (a 206 from byte 0
// to a request from 0, a 200); a 206 from inside the file is not appended to
// the partial file, which starts again from 0 with the whole file.
HeadStep next_step(FileRequest request, int status, std::uint64_t offset,
                   std::optional<std::string_view> content_range, bool encoded = false);

// The request's byte range: "<offset>-" for the ranged request, none for the
// whole file.
std::optional<std::string> request_range(FileRequest request, std::uint64_t offset);

// ---- the validator of a partial file --------------------------------------------

// What a resumed request names in If-Range, from the answer that began the
// partial file: its ETag when that is a strong one, else its Last-Modified
// when it has no ETag at all; nothing for a weak ETag (If-Range may not carry
// one, nor a date beside it), for an answer that came in a content coding
// (its validators are those of the coded form, not of the bytes written), or
// for a value that is no plain header text. The server then sends the rest
// only while the file is still the one the partial file began with, and the
// whole new file otherwise.
std::optional<std::string> resume_validator(std::optional<std::string_view> etag,
                                            std::optional<std::string_view> last_modified, bool encoded);

// Whether a validator read back from beside a partial file may be sent as
// If-Range: a strong ETag or a date, printable, of a sane length.
bool usable_validator(std::string_view value);

// ---- progress -----------------------------------------------------------------

// The progress of one download run, shared by the update step and every group
// task of that run (all fields updated without a lock).
struct DownloadProgress {
  explicit DownloadProgress(std::uint64_t total, std::chrono::steady_clock::time_point started =
                                                     std::chrono::steady_clock::now())
      : started_at(started), total_size(total) {}

  const std::chrono::steady_clock::time_point started_at;
  std::atomic<std::uint64_t> last_report_ms{0};   // from started_at to the last speed report
  std::atomic<std::uint64_t> window_bytes{0};     // received since the last speed report
  std::atomic<std::uint64_t> limit_kbps{0};       // no part of the launcher sets a limit
  std::atomic<std::uint64_t> speed_kbs{0};        // KiB per second at the last report
  const std::uint64_t total_size;
  std::atomic<std::uint64_t> downloaded{0};       // received in this run by every group
  std::atomic<bool> complete{false};

  // Whole milliseconds since started_at.
  std::uint64_t elapsed_ms() const;
};

// Counts `n` received bytes at `now_ms` (milliseconds since started_at).
// Answers true when a second or more has passed since the last report: the speed
// is then computed over that time, the window starts again and the caller sends
// the progress. Of callers that pass the second together only one is told to
// report.
bool count_received(DownloadProgress& progress, std::uint64_t n, std::uint64_t now_ms);

// What one entry of a run has counted towards the run's downloaded figure:
// the bytes of its file up to `counted_to`, never past `cap` (its share of the
// run's total, entry_download_size). The entry's attempts share it, so that
// bytes received again (an attempt that starts the file over: a wrong digest,
// a 200 to a resumed request, a body too long, a transfer broken off and
// asked for whole) count only once they pass what was counted for it; the
// bytes an earlier run left in a partial file are never counted.
struct EntryCount {
  explicit EntryCount(std::uint64_t share) : cap(share) {}
  const std::uint64_t cap;
  std::uint64_t counted_to = 0;
};

// An entry's share of the run's total: file_size, or origin_size where
// file_size is 0.
inline std::uint64_t entry_download_size(const FileInfo& entry) {
  return entry.file_size != 0 ? entry.file_size : entry.origin_size;
}

// The bytes of `n` received for the file's bytes from `at` on that count
// now: those past `counted_to` and below the cap; `counted_to` moves on.
std::uint64_t count_entry_bytes(EntryCount& entry, std::uint64_t at, std::uint64_t n);

// count_received for `n` bytes of the entry's file from `at`: all of them
// count towards the speed, what count_entry_bytes answers towards
// `downloaded`. So `downloaded` never passes the total of a run whose entries
// each count into their own EntryCount, and never goes back.
bool count_received(DownloadProgress& progress, EntryCount& entry, std::uint64_t at, std::uint64_t n,
                    std::uint64_t now_ms);

// KiB per second: bytes / (ms / 1000) / 1024, truncated, 0 for no time.
std::uint64_t speed_kib_per_s(std::uint64_t bytes, std::uint64_t ms);

// The progress event's text: a JSON object over seven lines with the keys
// limit_kbps, total_size, downloaded, speed_kbs and complete.
std::string progress_text(const DownloadProgress& progress);

// {"failed_count":N,"kind":KEY,"error":TEXT}: the number of files that
// failed, and the key and the player's words of the failure the player reads
// first (failure_words.hpp).
std::string download_errors_text(std::size_t failed_count, std::string_view kind, std::string_view error);

}  // namespace launcher
