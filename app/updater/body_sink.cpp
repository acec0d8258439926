#include "app/updater/body_sink.hpp"

#include "app/report.hpp"
#include "app/updater/download_events.hpp"
#include "base/durable.hpp"
#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

namespace launcher {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;

// The size of each read of a resumed partial file's first bytes.
constexpr std::size_t kPrefixRead = 1u << 20;

// A batch smaller than this is written and then hashed by one worker: for a
// few hundred KiB the hand-off to a second worker costs more than it saves.
constexpr std::size_t kHashBesideFrom = 256u << 10;

// A piece may make the backlog pass its high mark by this much before the
// transfer pauses.
constexpr std::size_t kBacklogOvershoot = 1u << 20;

// The batch's write, made on a worker beside the batch's digest.
struct WriteJob {
  Outcome<void> written;
  std::exception_ptr exception;
  rt::Notify done;
};

}  // namespace

Error errno_error(ErrorKind kind, int code) {
  return Error{errno_kind(code, kind), std::error_code(code, std::generic_category()).message()};
}

Outcome<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(ErrorKind::Write, errno));
    }
    if (n == 0) return std::unexpected(errno_error(ErrorKind::Write, EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

BodySink::BodySink(std::string partial_path, bool hash, std::uint64_t limit, std::shared_ptr<DownloadProgress> progress,
                   std::shared_ptr<EntryCount> counted, std::shared_ptr<BodyBuffers> buffers, std::size_t backlog_high,
                   PauseSource paused)
    : partial_path_(std::move(partial_path)), hash_(hash), limit_(limit), progress_(std::move(progress)),
      counted_(std::move(counted)), buffers_(std::move(buffers)), pause_(std::make_shared<http::PauseSwitch>()), backlog_high_(backlog_high),
      paused_(std::move(paused)), held_(false) {
  // Room for a full backlog, made once per group: the body is never copied
  // again to grow a buffer.
  for (auto* b : {&buffers_->pending, &buffers_->batch}) {
    b->clear();
    b->reserve(backlog_high_ + kBacklogOvershoot);
  }
}

// A held body never reaches the backlog mark (the limit stops it first), so
// its transfer is paused only by the page.
BodySink::BodySink(HeldTag, std::string partial_path, bool hash, std::uint64_t limit,
                   std::shared_ptr<DownloadProgress> progress, std::shared_ptr<EntryCount> counted, PauseSource paused)
    : partial_path_(std::move(partial_path)), hash_(hash), limit_(limit), progress_(std::move(progress)),
      counted_(std::move(counted)), buffers_(std::make_shared<BodyBuffers>()), pause_(std::make_shared<http::PauseSwitch>()),
      backlog_high_(static_cast<std::size_t>(limit)), paused_(std::move(paused)),
      held_(true) {
  buffers_->pending.reserve(backlog_high_);
}

std::shared_ptr<BodySink> BodySink::held(std::string partial_path, bool hash, std::uint64_t limit,
                                         std::shared_ptr<DownloadProgress> progress,
                                         std::shared_ptr<EntryCount> counted, PauseSource paused) {
  return std::shared_ptr<BodySink>(new BodySink(HeldTag{}, std::move(partial_path), hash, limit, std::move(progress),
                                                std::move(counted), std::move(paused)));
}

rt::Task<void> PauseSource::resumed() const {
  if (!paused()) co_return;
  if (released_) {
    auto resumed = page_->wait_for(false);
    auto released = released_->wait_for(true);
    co_await rt::first_of(std::move(resumed), std::move(released));
  } else {
    co_await page_->wait_for(false);
  }
}

BodySink::~BodySink() {
  if (fd_ >= 0) ::close(fd_);
}

void BodySink::start_at(WriteMode mode, std::uint64_t offset) {
  mode_ = mode;
  offset_ = offset;
}

std::optional<Error> BodySink::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

void BodySink::update_pause_locked() { pause_->set(held_for_page_ || held_for_writer_); }

bool BodySink::held_by_page() {
  std::lock_guard lock(mutex_);
  return was_held_for_page_;
}

bool BodySink::push(std::string_view piece) {
  bool wake_writer = false;
  // Where the piece lies in the file.
  const std::uint64_t at = (mode_ == WriteMode::Append ? offset_ : 0) + received_;
  {
    std::lock_guard lock(mutex_);
    if (error_) return false;
    // A body that runs past the file's listed size is not this file: the
    // transfer stops at once, before the disk fills with it.
    received_ += piece.size();
    if (at + piece.size() > limit_) {
      too_large_ = true;
      error_ = Error{ErrorKind::DigestMismatch, kBodyTooLarge};
      return false;
    }
    // The writer waits only for an empty backlog.
    wake_writer = buffers_->pending.empty();
    buffers_->pending.append(piece);
    if (buffers_->pending.size() > backlog_high_ && !held_for_writer_) {
      held_for_writer_ = true;
      update_pause_locked();
    }
  }
  if (wake_writer) wake_.notify_one();
  if (count_received(*progress_, *counted_, at, piece.size(), progress_->elapsed_ms())) {
    emit_download_progress(*progress_);
  }
  // The page's pause takes effect after the piece at hand.
  if (paused_.paused()) hold_for_page();
  return true;
}

// Holds the transfer while the page has the download paused, until it is
// resumed or the transfer is over.
void BodySink::hold_for_page() {
  {
    std::lock_guard lock(mutex_);
    if (held_for_page_) return;
    held_for_page_ = true;
    was_held_for_page_ = true;
    update_pause_locked();
  }
  rt::spawn([](std::shared_ptr<BodySink> s) -> rt::Task<void> {
    auto resumed = s->paused_.resumed();
    auto ended = s->ended_switch_.wait_for(true);
    co_await rt::first_of(std::move(resumed), std::move(ended));
    std::lock_guard lock(s->mutex_);
    s->held_for_page_ = false;
    s->update_pause_locked();
  }(shared_from_this()));
}

void BodySink::end(bool complete) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    body_complete_ = complete;
  }
  ended_switch_.set(true);
  wake_.notify_one();
}

// The writer takes the whole backlog as its batch; a transfer the backlog had
// paused goes on at once, while the batch is written.
BodySink::Taken BodySink::take_backlog() {
  std::lock_guard lock(mutex_);
  buffers_->batch.clear();
  buffers_->batch.swap(buffers_->pending);
  if (held_for_writer_) {
    held_for_writer_ = false;
    update_pause_locked();
  }
  return {ended_, body_complete_};
}

void BodySink::fail(Error error) {
  std::lock_guard lock(mutex_);
  if (!error_) error_ = std::move(error);
  buffers_->pending.clear();
}

// Takes the backlog, writes and hashes it, and again, until the transfer has
// ended and nothing is left; a failure stops the transfer at its next piece.
rt::Task<void> BodySink::write_out(std::shared_ptr<BodySink> s) {
  const std::string& batch = s->buffers_->batch;
  for (;;) {
    auto taken = s->take_backlog();
    Outcome<void> done;
    if (!batch.empty()) {
      auto writing = s->write_and_hash(batch);
      done = co_await std::move(writing);
    } else if (taken.ended) {
      // An empty body still makes (or empties) the partial file.
      co_await rt::run_blocking([&] {
        if (taken.complete && !s->opened_) done = s->open_file();
        if (done && taken.complete) done = s->hash_resumed_prefix();
        if (done) done = s->close_file();
      });
      if (!done) s->fail(std::move(done.error()));
      break;
    } else {
      co_await s->wake_.wait();
      continue;
    }
    if (!done) {
      s->fail(std::move(done.error()));
      break;
    }
  }
  // A failed batch left the file open.
  if (s->fd_ >= 0) co_await rt::run_blocking([&] { (void)s->close_file(); });
  s->finished_.notify_one();
}

// Writes the batch on a worker while another worker hashes it; answers the
// first failure once both are done. The digest is the slower of the two and
// the writer task waits on it directly: the next digest starts with one
// hand-off fewer.
rt::Task<Outcome<void>> BodySink::write_and_hash(std::string_view batch) {
  Outcome<void> done;
  const bool prefix_first = hash_ && !prefix_hashed_ && mode_ == WriteMode::Append && offset_ > 0;
  if (!hash_ || (batch.size() < kHashBesideFrom && !prefix_first)) {
    co_await rt::run_blocking([&] {
      done = write_batch(batch);
      if (done && hash_) done = hash_batch(batch);
    });
    co_return done;
  }
  WriteJob write;
  rt::spawn([](std::shared_ptr<BodySink> s, std::string_view bytes, WriteJob& job) -> rt::Task<void> {
    try {
      co_await rt::run_blocking([&] { job.written = s->write_batch(bytes); });
    } catch (...) {
      job.exception = std::current_exception();
    }
    job.done.notify_one();
  }(shared_from_this(), batch, write));
  std::exception_ptr hash_exception;
  try {
    co_await rt::run_blocking([&] { done = hash_batch(batch); });
  } catch (...) {
    hash_exception = std::current_exception();
  }
  // The write reads the batch: it ends before the batch is given back.
  co_await write.done.wait();
  if (write.exception) std::rethrow_exception(write.exception);
  if (hash_exception) std::rethrow_exception(hash_exception);
  co_return write.written ? done : write.written;
}

Outcome<void> BodySink::write_held(bool complete) {
  Outcome<void> done;
  {
    std::lock_guard lock(mutex_);
    if (error_) done = std::unexpected(*error_);
  }
  const std::string& body = buffers_->pending;
  if (done && (complete || !body.empty())) {
    if (!body.empty()) done = write_batch(body);
    if (done && complete && !opened_) done = open_file();
    if (done && hash_ && complete) done = hash_batch(body);
  }
  if (auto closed = close_file(); done) done = std::move(closed);
  if (!done) fail(done.error());
  finished_.notify_one();
  return done;
}

// Worker pool: opens the partial file as the mode says.
Outcome<void> BodySink::open_file() {
  opened_ = true;
  if (mode_ == WriteMode::Restart) {
    std::error_code ec;
    fs::remove(partial_path_, ec);
    if (ec) return std::unexpected(log_error_with("fail to remove .part", errno_error(ErrorKind::Write, ec.value())));
  }
  if (mode_ == WriteMode::Restart || offset_ == 0) {
    if (auto kept = keep_validator(); !kept) return kept;
  }
  // A link in the partial file's place is not followed (and was removed
  // when the attempt began).
  fd_ = ::open(partial_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) return std::unexpected(log_error_with("fail to open tmp file ", errno_error(ErrorKind::Write, errno)));
  struct stat st {};
  file_end_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {};
}

// Worker pool: the validator of a partial file that begins now, in a file of
// our own (whatever stands at its path, a link too, is replaced); none
// leaves none.
Outcome<void> BodySink::keep_validator() {
  const auto path = validator_path_of(partial_path_);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(log_error_with("fail to write .part tag", errno_error(ErrorKind::Write, errno)));
  }
  if (!validator_) return {};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(log_error_with("fail to write .part tag", errno_error(ErrorKind::Write, errno)));
  auto written = write_all(fd, *validator_);
  if (::close(fd) != 0 && written) written = std::unexpected(errno_error(ErrorKind::Write, errno));
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(log_error_with("fail to write .part tag", std::move(written.error())));
  }
  return {};
}

// Worker pool: appends one batch in one piece (opening the file first).
Outcome<void> BodySink::write_batch(std::string_view batch) {
  if (!opened_) {
    if (auto opened = open_file(); !opened) return opened;
  }
  if (auto written = write_all(fd_, batch); !written) {
    return std::unexpected(log_error_with("fail to write .part", std::move(written.error())));
  }
  // The disk takes the batch while the next one arrives: the flush before
  // the rename then waits for little.
  start_writeback(fd_, file_end_, batch.size());
  file_end_ += batch.size();
  return {};
}


// Worker pool: adds a batch to the digest, after the resumed first bytes.
Outcome<void> BodySink::hash_batch(std::string_view batch) {
  if (auto hashed = hash_resumed_prefix(); !hashed) return hashed;
  md5_.update(batch);
  return {};
}

// Worker pool: the first `offset` bytes of a partial file that is continued,
// once, before any byte of the body.
Outcome<void> BodySink::hash_resumed_prefix() {
  if (prefix_hashed_) return {};
  prefix_hashed_ = true;
  if (!hash_ || mode_ != WriteMode::Append || offset_ == 0) return {};
  int fd = ::open(partial_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(log_error_with("fail to open tmp file ", errno_error(ErrorKind::Write, errno)));
  auto& buffer = buffers_->reading;
  buffer.resize(kPrefixRead);
  int code = 0;
  for (std::uint64_t at = 0; at < offset_ && code == 0;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), offset_ - at));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      code = errno;
    } else if (n == 0) {
      code = EIO;   // the file is shorter than it was
    } else {
      md5_.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      at += static_cast<std::uint64_t>(n);
    }
  }
  ::close(fd);
  if (code != 0) return std::unexpected(log_error_with("fail to open tmp file ", errno_error(ErrorKind::Write, code)));
  return {};
}

Outcome<void> BodySink::close_file() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return std::unexpected(log_error_with("fail to write .part", errno_error(ErrorKind::Write, errno)));
  return {};
}

}  // namespace launcher
