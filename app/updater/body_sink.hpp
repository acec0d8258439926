// The body of one game file request on its way from the HTTP engine to the
// partial file, and its MD5 digest.
//
// The engine hands each piece of the body to the sink (`push`, on the
// engine's thread), which appends it to the pending buffer: the one copy of
// the body on its way. The sink's writer task takes the whole backlog at once
// as its batch, releases the transfer if the backlog had paused it, and then
// writes the batch to the partial file on one worker while another worker
// adds the same bytes to the digest (a batch under 256 KiB: one worker,
// the write and then the digest); it takes the next batch once both are
// done. So the transfer, the write and the digest run side by side, each byte
// is written once and hashed once, in order, and a resumed partial file's
// first bytes are hashed once, before any new byte. A backlog of more than
// the settings' backlog_high (8 MiB) pauses the transfer (nothing more is
// read) until the writer takes it; so does the page's pause, which the sink
// learns from the pause source the download was given.
//
// The buffers of a large body belong to the group task, not to the request:
// a BodyBuffers serves the group's requests one after another.
//
// A small body (the file's listed size within the settings' held_body_limit) is held
// instead: it arrives into a buffer of its own, no writer runs, and once the
// transfer is over `write_held` writes and hashes it at once, in the same
// call that then checks the file and puts it in place (downloader.hpp), so
// that a small file costs one hand-off to a worker and not one per step.
//
// Each batch's write-back to disk starts as soon as it is written, so that
// the flush before the file's rename (placing.hpp) finds little left to do.
#pragma once

#include "app/updater/download_rules.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "platform/http.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The text of errno `code` as an error of the given kind, or of the kind
// errno_kind (base/file_io.hpp) gives it: no space, access refused.
Error errno_error(ErrorKind kind, int code);

// Writes all of `bytes` to `fd`; a failure is a Write error by its errno.
Outcome<void> write_all(int fd, std::string_view bytes);

// The error of a body that runs past the file's listed size.
inline constexpr char kBodyTooLarge[] = "文件大小超出清单";

// The page's pause of a download: the switch that is on while the page has
// the downloads paused (set where the download state changes); none: never
// paused. A pause source may also name a switch that ends every pause once it
// is on (a stopped run is held by no pause).
class PauseSource {
 public:
  PauseSource() = default;
  explicit PauseSource(std::shared_ptr<const rt::Switch> page, std::shared_ptr<const rt::Switch> released = {})
      : page_(std::move(page)), released_(std::move(released)) {}

  // This source, whose pause `released` ends once it is on.
  PauseSource released_by(std::shared_ptr<const rt::Switch> released) const { return PauseSource(page_, std::move(released)); }

  // Whether the download is paused right now (asked from the engine's thread
  // and from the group task).
  bool paused() const { return page_ && page_->is_on() && !(released_ && released_->is_on()); }
  // Returns once the download is not paused (at once when it is not); cancellable.
  rt::Task<void> resumed() const;

 private:
  std::shared_ptr<const rt::Switch> page_;
  std::shared_ptr<const rt::Switch> released_;
};

// The memory the bodies of one group task pass through, made once and used by
// each of its requests in turn (never by two at once).
struct BodyBuffers {
  std::string pending;   // received, not yet taken by the writer
  std::string batch;     // taken: being written and hashed
  std::string reading;   // reads of a resumed partial file's first bytes
};

// The file beside a partial file that keeps the validator (a strong ETag, or
// Last-Modified) of the answer whose body began it, for the If-Range of its
// resume: written before the partial file's first byte, gone with it.
inline std::string validator_path_of(const std::string& partial_path) { return partial_path + ".tag"; }

enum class WriteMode {
  Append,    // continue the partial file (its first `offset` bytes are hashed first)
  Restart,   // drop the partial file and write from byte 0
};

class BodySink : public std::enable_shared_from_this<BodySink> {
 public:
  // `hash`: the bytes are hashed as they are written (gzip entries are hashed
  // once inflated instead). `limit`: the most bytes the partial file may reach.
  // `counted`: what the entry's attempts have counted towards the progress.
  // `backlog_high`: a larger backlog pauses the transfer until the writer takes
  // it. `paused`: the page's pause.
  BodySink(std::string partial_path, bool hash, std::uint64_t limit, std::shared_ptr<DownloadProgress> progress,
           std::shared_ptr<EntryCount> counted, std::shared_ptr<BodyBuffers> buffers, std::size_t backlog_high,
           PauseSource paused);
  // A held sink for a small body (`limit` at most the settings'
  // held_body_limit), with a buffer of its own that room for `limit` bytes is
  // made in.
  static std::shared_ptr<BodySink> held(std::string partial_path, bool hash, std::uint64_t limit,
                                        std::shared_ptr<DownloadProgress> progress,
                                        std::shared_ptr<EntryCount> counted, PauseSource paused);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // Where the body goes, from the answer's head (before the first body byte).
  void start_at(WriteMode mode, std::uint64_t offset);
  // The validator of an answer whose body begins the partial file at byte 0
  // (a restart, or an append from 0): kept beside it before its first byte is
  // written; none removes a stale one. From the head too.
  void begin_with_validator(std::optional<std::string> validator) { validator_ = std::move(validator); }

  // The switch the request's transfer is paused with.
  const std::shared_ptr<platform::http::PauseSwitch>& pause_switch() const { return pause_; }

  // A piece of the body (the engine's thread): counted into the progress as
  // count_received says for the file's bytes it stands for. Answers false to
  // stop the transfer: the writer failed, or the body ran past the limit.
  bool push(std::string_view piece);

  // Whether the page's pause has held this transfer at some time (a
  // connection that broke while it stood still broke because of the pause).
  bool held_by_page();

  // The transfer is over; `complete`: the whole body arrived.
  void end(bool complete);

  // The writer: drains the body into the partial file until the transfer has
  // ended and every byte taken is written and hashed. Spawned once per sink
  // that is not held.
  static rt::Task<void> write_out(std::shared_ptr<BodySink> sink);

  // Whether the sink holds its body for write_held instead of having a writer.
  bool is_held() const { return held_; }

  // A held sink, once the transfer is over (blocking work): writes the bytes
  // received to the partial file (opened as start_at said) and hashes them,
  // after the first bytes of a continued file; `complete`: they are the whole
  // body, and an empty one still makes (or empties) the partial file. Bytes of
  // a body that broke off are written too, for the next attempt to continue.
  Outcome<void> write_held(bool complete);

  // Waits until the writer is done.
  rt::Task<void> finished() { return finished_.wait(); }

  // After the writer: its failure (or the body's that ran past the limit),
  // whether the body ran past the limit, and the digest of the partial file.
  std::optional<Error> error();
  bool too_large() const { return too_large_; }
  std::string digest() { return md5_.hex(); }

 private:
  struct Taken {
    bool ended = false;
    bool complete = false;
  };

  struct HeldTag {};
  BodySink(HeldTag, std::string partial_path, bool hash, std::uint64_t limit,
           std::shared_ptr<DownloadProgress> progress, std::shared_ptr<EntryCount> counted, PauseSource paused);

  void update_pause_locked();
  void hold_for_page();
  Taken take_backlog();
  rt::Task<Outcome<void>> write_and_hash(std::string_view batch);
  Outcome<void> open_file();
  Outcome<void> keep_validator();
  Outcome<void> write_batch(std::string_view batch);
  Outcome<void> hash_batch(std::string_view batch);
  Outcome<void> hash_resumed_prefix();
  Outcome<void> close_file();
  void fail(Error error);

  const std::string partial_path_;
  const bool hash_;
  const std::uint64_t limit_;
  const std::shared_ptr<DownloadProgress> progress_;
  const std::shared_ptr<EntryCount> counted_;
  const std::shared_ptr<BodyBuffers> buffers_;
  const std::shared_ptr<platform::http::PauseSwitch> pause_;
  const std::size_t backlog_high_;
  const PauseSource paused_;
  const bool held_;

  // Set from the answer's head, before the first body byte.
  WriteMode mode_ = WriteMode::Append;
  std::uint64_t offset_ = 0;
  std::optional<std::string> validator_;
  // Body bytes taken so far (the engine's thread only).
  std::uint64_t received_ = 0;
  bool too_large_ = false;

  // Shared by the engine (producer) and the writer; buffers_->pending too.
  std::mutex mutex_;
  bool ended_ = false;
  bool body_complete_ = false;
  bool held_for_page_ = false;
  bool was_held_for_page_ = false;
  bool held_for_writer_ = false;
  std::optional<Error> error_;
  rt::Switch ended_switch_;   // on once the transfer is over
  rt::Notify wake_;
  rt::Notify finished_;

  // The writer's own.
  int fd_ = -1;
  std::uint64_t file_end_ = 0;   // the partial file's size as written so far
  bool opened_ = false;
  bool prefix_hashed_ = false;
  Md5 md5_;
};

}  // namespace launcher
