#include "app/updater/downloader.hpp"

#include "app/report.hpp"
#include "app/updater/download_events.hpp"
#include "app/updater/placing.hpp"
#include "base/log.hpp"
#include "platform/http.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>

namespace launcher {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

constexpr char kTarget[] = "launcher_lib::updater::downloader";

// The engine's receive buffer when a request names none.
constexpr std::uint64_t kDefaultReceiveBuffer = 16u << 10;

// The request for a game file. A large file moves in large pieces (fewer
// reads and wake-ups per byte); a small one keeps the engine's default, so
// that no request makes a buffer much larger than its file.
http::Request file_request(const DownloadSettings& settings, const DownloadTarget& target) {
  http::Request r;
  r.url = target.url;
  r.connect_timeout = settings.connect_timeout;
  r.stall_timeout = settings.stall_timeout;
  r.low_speed_bytes = settings.low_speed_bytes;
  r.low_speed_window = settings.low_speed_window;
  r.proxy = settings.proxy;
  const auto largest = std::max<std::uint64_t>(kDefaultReceiveBuffer, settings.receive_buffer);
  r.receive_buffer = static_cast<std::size_t>(std::clamp(target.download_limit, kDefaultReceiveBuffer, largest));
  r.engine_hint = settings.engine_hint;
  // The file's own bytes: a server that encodes it all the same is decoded,
  // and next_step says which of its answers may be written.
  r.decode_content = true;
  return r;
}

// The group's turn to send a request: one transfer of a group at a time. An
// entry takes the turn for each request and gives it back once the answer's
// body is in, so that the next entry's request goes out while this one's
// last bytes are still written and hashed.
class RequestTurn {
 public:
  class Held {
   public:
    explicit Held(std::shared_ptr<RequestTurn> turn) : turn_(std::move(turn)) {}
    Held(Held&&) = default;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held() { release(); }
    void release() {
      if (auto turn = std::exchange(turn_, nullptr)) turn->pass_on();
    }

   private:
    std::shared_ptr<RequestTurn> turn_;
  };

  // Waits until the turn is free (those who asked earlier go first) and takes it.
  static rt::Task<Held> take(std::shared_ptr<RequestTurn> turn) {
    std::shared_ptr<rt::Notify> mine;
    {
      std::lock_guard lock(turn->mutex_);
      if (!turn->held_) {
        turn->held_ = true;
      } else {
        mine = std::make_shared<rt::Notify>();
        turn->waiting_.push_back(mine);
      }
    }
    // The one who gives the turn back hands it on to the first in line.
    if (mine) co_await mine->wait();
    co_return Held(std::move(turn));
  }

 private:
  void pass_on() {
    std::shared_ptr<rt::Notify> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next->notify_one();
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<rt::Notify>> waiting_;
};

// The group's sets of body buffers: a request takes one (after its turn) for
// as long as its body is received and written, and gives it back before the
// file is flushed and put in place, so that a group's files wait for the disk
// side by side while its memory stays two sets.
class BufferPool {
 public:
  class Held {
   public:
    Held(std::shared_ptr<BufferPool> pool, std::shared_ptr<BodyBuffers> buffers)
        : pool_(std::move(pool)), buffers_(std::move(buffers)) {}
    Held(Held&&) = default;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held() { release(); }
    const std::shared_ptr<BodyBuffers>& get() const { return buffers_; }
    void release() {
      if (auto pool = std::exchange(pool_, nullptr)) pool->give_back(std::move(buffers_));
    }

   private:
    std::shared_ptr<BufferPool> pool_;
    std::shared_ptr<BodyBuffers> buffers_;
  };

  explicit BufferPool(std::size_t sets) {
    for (std::size_t i = 0; i < sets; ++i) free_.push_back(std::make_shared<BodyBuffers>());
  }

  // Waits until a set is free (those who asked earlier go first) and takes it.
  static rt::Task<Held> take(std::shared_ptr<BufferPool> pool) {
    std::shared_ptr<Waiter> mine;
    std::shared_ptr<BodyBuffers> got;
    {
      std::lock_guard lock(pool->mutex_);
      if (!pool->free_.empty()) {
        got = std::move(pool->free_.back());
        pool->free_.pop_back();
      } else {
        mine = std::make_shared<Waiter>();
        pool->waiting_.push_back(mine);
      }
    }
    // The one who gives a set back hands it to the first in line.
    if (mine) {
      co_await mine->handed.wait();
      got = std::move(mine->buffers);
    }
    co_return Held(std::move(pool), std::move(got));
  }

 private:
  struct Waiter {
    rt::Notify handed;
    std::shared_ptr<BodyBuffers> buffers;
  };

  void give_back(std::shared_ptr<BodyBuffers> buffers) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        free_.push_back(std::move(buffers));
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
      next->buffers = std::move(buffers);
    }
    next->handed.notify_one();
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<BodyBuffers>> free_;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

struct Streamed {
  Outcome<http::Response> answer;
  std::optional<Error> write_error;
};

// Sends the request unless the run is stopped first: the stop ends the
// transfer at once (Cancelled, kRunStopped).
rt::Task<Outcome<http::Response>> send_unless_stopped(http::Request request, std::shared_ptr<RunStop> stop) {
  if (stop->stopped()) co_return fail(ErrorKind::Cancelled, kRunStopped);
  std::optional<Outcome<http::Response>> answer;
  auto sending = [](http::Request r, std::optional<Outcome<http::Response>>& out) -> rt::Task<void> {
    out.emplace(co_await http::send(std::move(r)));
  }(std::move(request), answer);
  auto stopping = stop->wait();
  co_await rt::first_of(std::move(sending), std::move(stopping));
  if (!answer) co_return fail(ErrorKind::Cancelled, kRunStopped);
  co_return std::move(*answer);
}

// Sends the request with the sink as its body's receiver, gives the group's
// turn back once the transfer is over and waits for the writer. `on_head`
// decides from the answer's status and headers whether the body is wanted; it
// is also asked when the answer has no body at all.
rt::Task<Streamed> stream_to(http::Request request, std::shared_ptr<BodySink> sink,
                             std::function<bool(const http::Response&)> on_head, bool& head_seen,
                             RequestTurn::Held turn, std::shared_ptr<RunStop> stop) {
  request.pause = sink->pause_switch();
  request.on_head = [on_head, &head_seen](const http::Response& head) {
    head_seen = true;
    return on_head(head);
  };
  request.on_body = [sink](std::string_view piece) { return sink->push(piece); };
  if (!sink->is_held()) rt::spawn(BodySink::write_out(sink));
  auto sending = send_unless_stopped(std::move(request), std::move(stop));
  auto answer = co_await std::move(sending);
  turn.release();
  bool wanted = true;
  if (answer && !head_seen) {
    head_seen = true;
    wanted = on_head(*answer);
  }
  sink->end(answer.has_value() && wanted);
  // A held body waits in memory for the call that writes it.
  if (!sink->is_held()) co_await sink->finished();
  co_return Streamed{std::move(answer), sink->error()};
}

// A write error of a streamed body; a body that ran past the listed size is
// dropped like a file whose digest did not match (the next attempt starts
// from nothing).
Outcome<void> drop_if_too_large(const DownloadTarget& t, const BodySink& sink, Error error) {
  if (sink.too_large()) drop_oversized_partial(t);
  return std::unexpected(std::move(error));
}

// Waits while the page has the download paused.
rt::Task<void> wait_while_paused(const PauseSource& paused) {
  while (paused && paused()) co_await rt::sleep_for(16ms);
}

}  // namespace

// ---------------------------------------------------------------------------

PathLocks::Held::~Held() {
  if (owner_) owner_->release(paths_);
}

bool PathLocks::try_hold(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  for (const auto& p : paths) {
    if (held_.contains(p)) return false;
  }
  for (const auto& p : paths) held_.insert(p);
  return true;
}

void PathLocks::release(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  for (const auto& p : paths) {
    auto it = held_.find(p);
    if (it != held_.end()) held_.erase(it);
  }
}

std::optional<PathLocks::Held> PathLocks::try_acquire(const std::shared_ptr<PathLocks>& locks,
                                                     std::vector<std::string> paths) {
  if (!locks->try_hold(paths)) return std::nullopt;
  return Held(locks, std::move(paths));
}

rt::Task<PathLocks::Held> PathLocks::acquire(std::shared_ptr<PathLocks> locks, std::vector<std::string> paths) {
  while (!locks->try_hold(paths)) co_await rt::sleep_for(16ms);
  co_return Held(std::move(locks), std::move(paths));
}

void RunStop::stop(const Error& why) {
  std::vector<std::weak_ptr<rt::Notify>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (stopped_.exchange(true)) return;
    waiters.swap(waiters_);
  }
  log::error(kTarget, "游戏目录无法写入, 停止本次下载: {}", why.text);
  for (auto& w : waiters) {
    if (auto notify = w.lock()) notify->notify_one();
  }
}

rt::Task<void> RunStop::wait() {
  auto mine = std::make_shared<rt::Notify>();
  {
    std::lock_guard lock(mutex_);
    if (stopped_.load()) co_return;
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    waiters_.push_back(mine);
  }
  co_await mine->wait();
}

namespace {

// What the one call of a held body did: a failed write, or the end of the file.
struct HeldEnd {
  std::optional<Error> write_error;
  std::optional<Outcome<void>> placed;   // set for a whole body: checked and put in place, or why not
};

// The one call of a held body once its transfer is over: the bytes are
// written and hashed, and a whole body is checked, flushed and renamed into
// place at once (a small file's flush is mostly a wait for the disk, and its
// other steps are little work: the call runs on the threads for such waits).
rt::Task<HeldEnd> finish_held(const DownloadTarget& target, std::shared_ptr<BodySink> sink, bool whole,
                              std::size_t inflate_piece) {
  co_return co_await rt::run_waiting([&]() -> HeldEnd {
    HeldEnd end;
    end.write_error = sink->write_held(whole);
    if (end.write_error || !whole) return end;
    auto checked = check_finished(target, target.gzip ? std::string() : sink->digest(), inflate_piece);
    end.placed = checked ? place_checked(target, *checked) : Outcome<void>(std::unexpected(checked.error()));
    return end;
  });
}

// One attempt: the ranged request, then, when its answer cannot be used, the
// request for the whole file. Each request goes out in the group's turn
// (`taken`, the turn the group took for the entry's first request, or one
// waited for) and, while the page has the download paused, only once it is
// resumed. `prepared`: the partial file's size as the group task found it
// when it made the entry's folders (a first attempt); without it the folders
// are made here. Its bytes count into `counted`. `broken_by_pause`: the
// attempt failed because its transfer broke off while the page's pause held
// it, or while the page has the download paused.
rt::Task<Outcome<void>> download_file(const DownloadTarget& target, std::shared_ptr<DownloadProgress> progress,
                                      std::shared_ptr<EntryCount> counted, const DownloadSettings& settings,
                                      std::shared_ptr<BufferPool> buffer_pool, PauseSource paused,
                                      std::shared_ptr<RequestTurn> turn, std::optional<RequestTurn::Held> taken,
                                      std::optional<Outcome<std::uint64_t>> prepared, std::shared_ptr<RunStop> stop,
                                      bool& broken_by_pause) {
  if (!prepared) {
    std::function<Outcome<std::uint64_t>()> prepare = [&target] { return prepare_folders(target); };
    prepared.emplace(co_await rt::run_blocking(std::move(prepare)));
  }
  if (!*prepared) co_return std::unexpected(prepared->error());
  const std::uint64_t at = **prepared;

  // An earlier run received the whole body and ended before putting it in
  // place: it is checked and placed with no request (a ranged one would only
  // meet a 416 and fetch it all again).
  if (at > 0 && target.download_size_known && at == target.download_limit) {
    taken.reset();
    auto checked = co_await rt::run_blocking([&] { return check_whole_partial(target, settings.inflate_piece); });
    if (!checked) co_return std::unexpected(checked.error());
    co_return co_await rt::run_waiting([&] { return place_checked(target, *checked); });
  }

  // A resume names the validator of the answer that began the partial file:
  // a file changed on the server since then comes whole, not its new tail.
  std::optional<std::string> validator;
  if (at > 0) validator = co_await rt::run_blocking([&] { return read_resume_validator(target); });

  // A small file's body is held in memory and needs no buffers of the group.
  const bool small = target.download_limit <= kHeldBodyLimit;

  // The first request always names a range, from 0 without a partial file;
  // next_step says whether its answer is written or the whole file is asked for.
  for (FileRequest which = FileRequest::Ranged;;) {
    std::optional<RequestTurn::Held> my_turn = std::move(taken);
    taken.reset();
    if (!my_turn) {
      auto taking = RequestTurn::take(turn);
      my_turn.emplace(co_await std::move(taking));
    }
    co_await wait_while_paused(paused);
    if (stop->stopped()) co_return fail(ErrorKind::Cancelled, kRunStopped);
    std::optional<BufferPool::Held> buffers;
    std::shared_ptr<BodySink> sink;
    if (small) {
      sink = BodySink::held(target.partial_path, !target.gzip, target.download_limit, progress, counted, paused);
    } else {
      auto taking_buffers = BufferPool::take(buffer_pool);
      buffers.emplace(co_await std::move(taking_buffers));
      sink = std::make_shared<BodySink>(target.partial_path, !target.gzip, target.download_limit, progress, counted,
                                        buffers->get(), settings.backlog_high, paused);
    }
    auto request = file_request(settings, target);
    request.range = request_range(which, at);
    const bool if_range = which == FileRequest::Ranged && at > 0 && validator;
    if (if_range) request.headers.emplace_back("If-Range", *validator);
    HeadStep step = HeadStep::Refuse;
    int status = 0;
    bool head_seen = false;
    auto decide = [&, which, if_range](const http::Response& head) {
      auto range = head.header("Content-Range");
      auto optional_view = [](const std::optional<std::string>& v) {
        return v ? std::optional<std::string_view>(*v) : std::nullopt;
      };
      const bool encoded = head.coding != http::ContentCoding::None;
      status = head.status;
      step = next_step(which, head.status, at, optional_view(range), encoded);
      auto begun = resume_validator(optional_view(head.header("ETag")), optional_view(head.header("Last-Modified")),
                                    encoded);
      if (step == HeadStep::Append) sink->start_at(WriteMode::Append, at);
      if (step == HeadStep::Restart) {
        if (which == FileRequest::Ranged) {
          // Sent with If-Range: a whole answer under another validator is the file changed on the server.
          log::info(kTarget, "{}", if_range && begun != validator ? "⚠️ 服务器上的文件已更新，重新下载中…"
                                                                  : "⚠️ 服务器不支持断点续传，重新下载中…");
        }
        sink->start_at(WriteMode::Restart, 0);
      }
      if (step == HeadStep::AskWhole && encoded && head.status == 206 && at > 0) {
        log::info(kTarget, "⚠️ 服务器压缩了续传的内容，从头下载中…");
      }
      // The answer that begins the partial file gives the validator of its resume.
      if (step == HeadStep::Restart || (step == HeadStep::Append && at == 0)) {
        sink->begin_with_validator(std::move(begun));
      }
      return step == HeadStep::Append || step == HeadStep::Restart;
    };
    auto streaming = stream_to(std::move(request), sink, decide, head_seen, std::move(*my_turn), stop);
    auto streamed = co_await std::move(streaming);
    // The writer is done with the buffers.
    buffers.reset();
    const bool body_wanted = head_seen && (step == HeadStep::Append || step == HeadStep::Restart);
    if (sink->is_held() && body_wanted && !streamed.write_error) {
      // Written in one call, and a whole body checked and placed in it too;
      // the bytes of a body that broke off stay for the next attempt.
      auto finishing = finish_held(target, sink, streamed.answer.has_value(), settings.inflate_piece);
      auto held = co_await std::move(finishing);
      if (held.write_error) streamed.write_error = std::move(held.write_error);
      if (held.placed) co_return std::move(*held.placed);
    }
    const char* failure = which == FileRequest::Ranged ? "download fail" : "redownload fail";
    if (streamed.write_error) co_return drop_if_too_large(target, *sink, *streamed.write_error);
    // The run's stop ended the transfer: the bytes written stay for the next run.
    if (!streamed.answer && stop->stopped()) co_return fail(ErrorKind::Cancelled, kRunStopped);
    // A transfer that broke off (no answer, or its body cut short) while the
    // pause held it: a connection the server closed while it stood still.
    auto broke_in_pause = [&] { return sink->held_by_page() || (paused && paused()); };
    if (!head_seen) {
      broken_by_pause = broke_in_pause();
      co_return std::unexpected(log_error_with(failure, streamed.answer.error()));
    }
    if (step == HeadStep::Refuse) {
      co_return std::unexpected(
          log_error_with(failure, Error{ErrorKind::HttpStatus, "获取内容失败: " + http::status_text(status)}));
    }
    if (step == HeadStep::AskWhole) {
      which = FileRequest::Whole;
      continue;
    }
    if (!streamed.answer) {
      broken_by_pause = broke_in_pause();
      co_return std::unexpected(streamed.answer.error());
    }
    std::string digest = target.gzip ? std::string() : sink->digest();
    auto checked = co_await rt::run_blocking([&] { return check_finished(target, digest, settings.inflate_piece); });
    if (!checked) co_return std::unexpected(checked.error());
    // The flush waits for the disk beside the group's next files.
    co_return co_await rt::run_waiting([&] { return place_checked(target, *checked); });
  }
}

// One entry with its retries; the error is the last attempt's. The first
// attempt's request goes out in the turn `taken`, from the partial file's
// size as the group task found it. `share`: the entry's share of the run's
// total, which its attempts together count at most. An attempt that the
// page's pause broke off is not a failed one: the next one continues the
// partial file at once (after the pause), without a retry's wait. It takes
// a pause for each: no attempt that fails by itself is taken back.
rt::Task<Outcome<void>> download_with_retry(const DownloadTarget& target, std::shared_ptr<DownloadProgress> progress,
                                            std::uint64_t share, const DownloadSettings& settings,
                                            std::shared_ptr<BufferPool> buffers, PauseSource paused,
                                            std::shared_ptr<RequestTurn> turn, RequestTurn::Held taken,
                                            Outcome<std::uint64_t> prepared, std::shared_ptr<RunStop> stop) {
  std::optional<RequestTurn::Held> first(std::move(taken));
  std::optional<Outcome<std::uint64_t>> first_offset(std::move(prepared));
  auto counted = std::make_shared<EntryCount>(share);
  std::uint32_t failed = 0;
  for (;;) {
    bool broken_by_pause = false;
    auto attempt_task = download_file(target, progress, counted, settings, buffers, paused, turn, std::move(first),
                                      std::move(first_offset), stop, broken_by_pause);
    first.reset();
    first_offset.reset();
    auto attempt = co_await std::move(attempt_task);
    if (attempt) co_return attempt;
    // No attempt mends a game folder that cannot be written: the run stops.
    if (stops_the_run(attempt.error().kind)) stop->stop(attempt.error());
    if (stop->stopped()) co_return attempt;
    if (broken_by_pause) {
      log::info(kTarget, "{}", pause_break_note(target.url, attempt.error().text));
      continue;
    }
    ++failed;
    auto wait = retry_wait(failed, settings.retries);
    if (!wait) co_return attempt;
    log::warn(kTarget, "{}", retry_warning(target.url, failed, *wait, attempt.error().text, settings.retries));
    auto waiting = rt::sleep_for(*wait);
    auto stopping = stop->wait();
    co_await rt::first_of(std::move(waiting), std::move(stopping));
  }
}

// How many entries of a group are under way at once: one receiving, the ones
// before it written, hashed and waiting for the disk to take their bytes
// before they are put in place. A large body is received and written into one
// of the group's two sets of body buffers; a small one into its own.
constexpr std::size_t kBufferSets = 2;
constexpr std::size_t kEntriesUnderWay = 8;

// How many entries the group task makes ready in one call to the worker pool
// (their folders made and their partial files measured) ahead of their requests.
constexpr std::size_t kReadyAtOnce = 32;

// What the group shares with the entries under way: its entries too, which
// stay where they are (an entry under way is its place in them) until the
// result takes them.
struct GroupShare {
  std::shared_ptr<std::vector<FileInfo>> entries;
  std::shared_ptr<DownloadProgress> progress;
  std::shared_ptr<const DownloadSettings> settings;
  PauseSource paused;
  PlacedHook placed;
  std::shared_ptr<RunStop> stop;
  std::shared_ptr<RequestTurn> turn = std::make_shared<RequestTurn>();
  std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(kBufferSets);
};

// One entry under way, and how it ended.
struct EntryRun {
  std::size_t index = 0;
  Outcome<void> done;
  std::exception_ptr exception;
  rt::Notify finished;
};

// An entry the group task made ready: its paths held and, for a download,
// its folders made and its partial file measured.
struct ReadyEntry {
  std::size_t index = 0;
  DownloadTarget target;
  EntryPlan plan = EntryPlan::Download;
  std::optional<PathLocks::Held> held;
  Outcome<std::uint64_t> prepared = 0;
};

// Runs one entry that holds its paths and the group's turn for its first request.
rt::Task<void> run_entry(std::shared_ptr<EntryRun> run, ReadyEntry ready, RequestTurn::Held turn,
                         std::shared_ptr<const GroupShare> group) {
  try {
    {
      // The entry's paths are held while it is written, not while the page pauses.
      auto paths = std::move(ready.held);
      if (ready.plan == EntryPlan::CreateEmpty) {
        turn.release();
        run->done = co_await rt::run_blocking([&] { return create_empty_file(ready.target); });
        if (!run->done && stops_the_run(run->done.error().kind)) group->stop->stop(run->done.error());
      } else {
        auto downloading = download_with_retry(ready.target, group->progress,
                                               entry_download_size((*group->entries)[ready.index]), *group->settings,
                                               group->buffers, group->paused, group->turn, std::move(turn),
                                               std::move(ready.prepared), group->stop);
        run->done = co_await std::move(downloading);
      }
    }
    if (run->done) {
      if (group->placed) group->placed((*group->entries)[run->index], ready.target);
      co_await wait_while_paused(group->paused);
      emit_download_progress(*group->progress);
    }
  } catch (...) {
    run->exception = std::current_exception();
  }
  run->finished.notify_one();
}

// How each entry of a group ended, by its place; the failures' texts.
struct GroupEnds {
  enum class End : std::uint8_t { Skipped, Downloaded, Failed };
  std::vector<End> ends;
  std::unordered_map<std::size_t, Error> errors;

  void failed(std::size_t index, Error error) {
    ends[index] = End::Failed;
    errors[index] = std::move(error);
  }
};

// Waits for the oldest entry under way and notes how it ended; an entry that
// ended by an exception ends the group with it. An entry that the run's stop
// ended is neither downloaded nor failed.
rt::Task<void> settle_oldest(std::deque<std::shared_ptr<EntryRun>>& under_way, GroupEnds& ends,
                             const RunStop& stop) {
  auto run = std::move(under_way.front());
  under_way.pop_front();
  co_await run->finished.wait();
  if (run->exception) std::rethrow_exception(run->exception);
  if (run->done) {
    ends.ends[run->index] = GroupEnds::End::Downloaded;
  } else if (!(stop.stopped() && run->done.error().kind == ErrorKind::Cancelled)) {
    ends.failed(run->index, std::move(run->done.error()));
  }
}

// The result: the entries themselves, taken in their order (all of them, as
// they are, when every one was downloaded).
GroupResult take_result(std::vector<FileInfo>& entries, GroupEnds& ends) {
  GroupResult result;
  if (std::all_of(ends.ends.begin(), ends.ends.end(), [](auto e) { return e == GroupEnds::End::Downloaded; })) {
    result.downloaded = std::move(entries);
    return result;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (ends.ends[i] == GroupEnds::End::Downloaded) result.downloaded.push_back(std::move(entries[i]));
    if (ends.ends[i] == GroupEnds::End::Failed) result.failed.emplace_back(std::move(entries[i]), std::move(ends.errors[i]));
  }
  return result;
}

}  // namespace

rt::Task<GroupResult> download_group_task(std::string game_dir, std::string base_url, std::vector<FileInfo> entries,
                                          std::shared_ptr<DownloadProgress> progress,
                                          std::shared_ptr<const DownloadSettings> settings,
                                          std::shared_ptr<PathLocks> locks, PauseSource paused, PlacedHook placed,
                                          std::shared_ptr<RunStop> stop) {
  if (!stop) stop = std::make_shared<RunStop>();
  // A stopped run is held by no pause: what waits for the page ends at once.
  if (paused) paused = [paused = std::move(paused), stop] { return !stop->stopped() && paused(); };
  auto group = std::make_shared<GroupShare>(GroupShare{std::make_shared<std::vector<FileInfo>>(std::move(entries)),
                                                       progress, settings, paused, std::move(placed), stop});
  const auto& all = *group->entries;
  GroupEnds ends;
  ends.ends.assign(all.size(), GroupEnds::End::Skipped);
  std::deque<std::shared_ptr<EntryRun>> under_way;
  for (std::size_t next = 0; next < all.size() && !stop->stopped();) {
    co_await wait_while_paused(paused);
    // The next entries are made ready together: their paths held (waiting
    // only for the first: one held elsewhere ends the batch, so that no path
    // is waited for while the group holds others it has not started), then
    // their folders made in one call.
    std::vector<ReadyEntry> batch;
    while (next < all.size() && batch.size() < kReadyAtOnce) {
      const auto& entry = all[next];
      auto target = download_target(game_dir, base_url, entry);
      if (!target) {
        if (!batch.empty()) break;
        ends.failed(next, Error{ErrorKind::BadList, target.error()});
        ++next;
        continue;
      }
      const auto plan = plan_entry(entry);
      if (plan == EntryPlan::Skip) {
        log::debug(kTarget, "跳过空文件: {}", entry.file_name);
        ++next;
        continue;
      }
      auto paths = target->written_paths();
      std::optional<PathLocks::Held> held = PathLocks::try_acquire(locks, paths);
      if (!held) {
        if (!batch.empty()) break;
        auto acquiring = PathLocks::acquire(locks, std::move(paths));
        held.emplace(co_await std::move(acquiring));
      }
      batch.push_back(ReadyEntry{next, std::move(*target), plan, std::move(held), 0});
      ++next;
    }
    if (batch.empty()) continue;
    std::function<void()> prepare = [&batch] {
      for (auto& ready : batch) {
        if (ready.plan == EntryPlan::Download) ready.prepared = prepare_folders(ready.target);
      }
    };
    co_await rt::run_blocking(std::move(prepare));
    for (auto& ready : batch) {
      while (under_way.size() >= kEntriesUnderWay) co_await settle_oldest(under_way, ends, *stop);
      // The entries' first requests go out in their order: the next one once
      // the body before it is in.
      auto taking = RequestTurn::take(group->turn);
      auto turn = co_await std::move(taking);
      // No entry starts once the run is stopped.
      if (stop->stopped()) break;
      auto run = std::make_shared<EntryRun>();
      run->index = ready.index;
      rt::spawn(run_entry(run, std::move(ready), std::move(turn), group));
      under_way.push_back(std::move(run));
    }
  }
  while (!under_way.empty()) co_await settle_oldest(under_way, ends, *stop);
  co_return take_result(*group->entries, ends);
}

}  // namespace launcher
