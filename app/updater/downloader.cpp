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

// Sends the request with the sink as its body's receiver, gives the group's
// turn back once the transfer is over and waits for the writer. `on_head`
// decides from the answer's status and headers whether the body is wanted; it
// is also asked when the answer has no body at all.
rt::Task<Streamed> stream_to(http::Request request, std::shared_ptr<BodySink> sink,
                             std::function<bool(const http::Response&)> on_head, bool& head_seen,
                             RequestTurn::Held turn) {
  request.pause = sink->pause_switch();
  request.on_head = [on_head, &head_seen](const http::Response& head) {
    head_seen = true;
    return on_head(head);
  };
  request.on_body = [sink](std::string_view piece) { return sink->push(piece); };
  rt::spawn(BodySink::write_out(sink));
  auto answer = co_await http::send(std::move(request));
  turn.release();
  bool wanted = true;
  if (answer && !head_seen) {
    head_seen = true;
    wanted = on_head(*answer);
  }
  sink->end(answer.has_value() && wanted);
  co_await sink->finished();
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

rt::Task<PathLocks::Held> PathLocks::acquire(std::shared_ptr<PathLocks> locks, std::vector<std::string> paths) {
  while (!locks->try_hold(paths)) co_await rt::sleep_for(16ms);
  co_return Held(std::move(locks), std::move(paths));
}

namespace {

// One attempt: the ranged request, then, when its answer cannot be used, the
// request for the whole file. Each request goes out in the group's turn
// (`taken`, the turn the group took for the entry's first request, or one
// waited for) and, while the page has the download paused, only once it is
// resumed.
rt::Task<Outcome<void>> download_file(const DownloadTarget& target, std::shared_ptr<DownloadProgress> progress,
                                      const DownloadSettings& settings, std::shared_ptr<BufferPool> buffer_pool,
                                      PauseSource paused, std::shared_ptr<RequestTurn> turn,
                                      std::optional<RequestTurn::Held> taken) {
  auto offset = co_await rt::run_blocking([&] { return prepare_folders(target); });
  if (!offset) co_return std::unexpected(offset.error());
  const std::uint64_t at = *offset;

  // An earlier run received the whole body and ended before putting it in
  // place: it is checked and placed with no request (a ranged one would only
  // meet a 416 and fetch it all again).
  if (at > 0 && target.download_size_known && at == target.download_limit) {
    taken.reset();
    auto checked = co_await rt::run_blocking([&] { return check_whole_partial(target, settings.inflate_piece); });
    if (!checked) co_return std::unexpected(checked.error());
    co_return co_await rt::run_waiting([&] { return place_checked(target, *checked); });
  }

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
    auto taking_buffers = BufferPool::take(buffer_pool);
    auto buffers = co_await std::move(taking_buffers);
    auto sink = std::make_shared<BodySink>(target.partial_path, !target.gzip, target.download_limit, progress,
                                           buffers.get(), settings.backlog_high, paused);
    auto request = file_request(settings, target);
    request.range = request_range(which, at);
    HeadStep step = HeadStep::Refuse;
    int status = 0;
    bool head_seen = false;
    auto decide = [&, which](const http::Response& head) {
      auto range = head.header("Content-Range");
      status = head.status;
      step = next_step(which, head.status, at, range ? std::optional<std::string_view>(*range) : std::nullopt);
      if (step == HeadStep::Append) sink->start_at(WriteMode::Append, at);
      if (step == HeadStep::Restart) {
        if (which == FileRequest::Ranged) log::info(kTarget, "⚠️ 服务器不支持断点续传，重新下载中…");
        sink->start_at(WriteMode::Restart, 0);
      }
      return step == HeadStep::Append || step == HeadStep::Restart;
    };
    auto streaming = stream_to(std::move(request), sink, decide, head_seen, std::move(*my_turn));
    auto streamed = co_await std::move(streaming);
    // The writer is done with the buffers.
    buffers.release();
    const char* failure = which == FileRequest::Ranged ? "download fail" : "redownload fail";
    if (streamed.write_error) co_return drop_if_too_large(target, *sink, *streamed.write_error);
    if (!head_seen) co_return std::unexpected(log_error_with(failure, streamed.answer.error()));
    if (step == HeadStep::Refuse) {
      co_return std::unexpected(
          log_error_with(failure, Error{ErrorKind::HttpStatus, "获取内容失败: " + http::status_text(status)}));
    }
    if (step == HeadStep::AskWhole) {
      which = FileRequest::Whole;
      continue;
    }
    if (!streamed.answer) co_return std::unexpected(streamed.answer.error());
    std::string digest = target.gzip ? std::string() : sink->digest();
    auto checked = co_await rt::run_blocking([&] { return check_finished(target, digest, settings.inflate_piece); });
    if (!checked) co_return std::unexpected(checked.error());
    // The flush waits for the disk beside the group's next files.
    co_return co_await rt::run_waiting([&] { return place_checked(target, *checked); });
  }
}

// One entry with its retries; the error is the last attempt's. The first
// request goes out in the turn `taken`.
rt::Task<Outcome<void>> download_with_retry(const DownloadTarget& target, std::shared_ptr<DownloadProgress> progress,
                                            const DownloadSettings& settings, std::shared_ptr<BufferPool> buffers,
                                            PauseSource paused, std::shared_ptr<RequestTurn> turn,
                                            RequestTurn::Held taken) {
  std::optional<RequestTurn::Held> first(std::move(taken));
  std::uint32_t failed = 0;
  for (;;) {
    auto attempt_task = download_file(target, progress, settings, buffers, paused, turn, std::move(first));
    first.reset();
    auto attempt = co_await std::move(attempt_task);
    if (attempt) co_return attempt;
    ++failed;
    auto wait = retry_wait(failed, settings.retries);
    if (!wait) co_return attempt;
    log::warn(kTarget, "{}", retry_warning(target.url, failed, *wait, attempt.error().text, settings.retries));
    co_await rt::sleep_for(*wait);
  }
}

// How many entries of a group are under way at once: one receiving, one
// still writing and hashing its last bytes (the two sets of body buffers), and
// the ones before them waiting for the disk to take their bytes before they
// are put in place.
constexpr std::size_t kBufferSets = 2;
constexpr std::size_t kEntriesUnderWay = 8;

// What the group shares with the entries under way.
struct GroupShare {
  std::shared_ptr<DownloadProgress> progress;
  std::shared_ptr<const DownloadSettings> settings;
  PauseSource paused;
  PlacedHook placed;
  std::shared_ptr<RequestTurn> turn = std::make_shared<RequestTurn>();
  std::shared_ptr<BufferPool> buffers = std::make_shared<BufferPool>(kBufferSets);
};

// One entry under way, and how it ended.
struct EntryRun {
  FileInfo entry;
  Outcome<void> done;
  std::exception_ptr exception;
  rt::Notify finished;
};

// Runs one entry that holds its paths and the group's turn for its first request.
rt::Task<void> run_entry(std::shared_ptr<EntryRun> run, DownloadTarget target, EntryPlan plan, PathLocks::Held held,
                         RequestTurn::Held turn, std::shared_ptr<const GroupShare> group) {
  try {
    {
      // The entry's paths are held while it is written, not while the page pauses.
      auto paths = std::move(held);
      if (plan == EntryPlan::CreateEmpty) {
        turn.release();
        run->done = co_await rt::run_blocking([&] { return create_empty_file(target); });
      } else {
        auto downloading = download_with_retry(target, group->progress, *group->settings, group->buffers,
                                               group->paused, group->turn, std::move(turn));
        run->done = co_await std::move(downloading);
      }
    }
    if (run->done) {
      if (group->placed) group->placed(run->entry);
      co_await wait_while_paused(group->paused);
      emit_download_progress(*group->progress);
    }
  } catch (...) {
    run->exception = std::current_exception();
  }
  run->finished.notify_one();
}

// Waits for the oldest entry under way and adds it to the result; an entry
// that ended by an exception ends the group with it.
rt::Task<void> settle_oldest(std::deque<std::shared_ptr<EntryRun>>& under_way, GroupResult& result) {
  auto run = std::move(under_way.front());
  under_way.pop_front();
  co_await run->finished.wait();
  if (run->exception) std::rethrow_exception(run->exception);
  if (run->done) {
    result.downloaded.push_back(std::move(run->entry));
  } else {
    result.failed.emplace_back(std::move(run->entry), run->done.error().text);
  }
}

}  // namespace

rt::Task<GroupResult> download_group_task(std::string game_dir, std::string base_url, std::vector<FileInfo> entries,
                                          std::shared_ptr<DownloadProgress> progress,
                                          std::shared_ptr<const DownloadSettings> settings,
                                          std::shared_ptr<PathLocks> locks, PauseSource paused, PlacedHook placed) {
  GroupResult result;
  auto group = std::make_shared<GroupShare>(GroupShare{progress, settings, paused, std::move(placed)});
  std::deque<std::shared_ptr<EntryRun>> under_way;
  for (auto& entry : entries) {
    auto target = download_target(game_dir, base_url, entry);
    if (!target) {
      // The result keeps the entries' order.
      while (!under_way.empty()) co_await settle_oldest(under_way, result);
      result.failed.emplace_back(entry, target.error());
      continue;
    }
    const auto plan = plan_entry(entry);
    if (plan == EntryPlan::Skip) {
      log::debug(kTarget, "跳过空文件: {}", entry.file_name);
      continue;
    }
    while (under_way.size() >= kEntriesUnderWay) co_await settle_oldest(under_way, result);
    co_await wait_while_paused(paused);
    auto acquiring = PathLocks::acquire(locks, target->written_paths());
    auto held = co_await std::move(acquiring);
    // The entries' first requests go out in their order: the next one once
    // the body before it is in.
    auto taking = RequestTurn::take(group->turn);
    auto turn = co_await std::move(taking);
    auto run = std::make_shared<EntryRun>();
    run->entry = entry;
    rt::spawn(run_entry(run, std::move(*target), plan, std::move(held), std::move(turn), group));
    under_way.push_back(std::move(run));
  }
  while (!under_way.empty()) co_await settle_oldest(under_way, result);
  co_return result;
}

}  // namespace launcher
