#include "app/updater/downloader.hpp"

#include "app/report.hpp"
#include "app/updater/download_events.hpp"
#include "base/log.hpp"
#include "platform/http.hpp"

#include <algorithm>
#include <cstdint>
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

struct Streamed {
  Outcome<http::Response> answer;
  std::optional<Error> write_error;
};

// Sends the request with the sink as its body's receiver and waits for the
// writer. `on_head` decides from the answer's status and headers whether the
// body is wanted; it is also asked when the answer has no body at all.
rt::Task<Streamed> stream_to(http::Request request, std::shared_ptr<BodySink> sink,
                             std::function<bool(const http::Response&)> on_head, bool& head_seen) {
  request.pause = sink->pause_switch();
  request.on_head = [on_head, &head_seen](const http::Response& head) {
    head_seen = true;
    return on_head(head);
  };
  request.on_body = [sink](std::string_view piece) { return sink->push(piece); };
  rt::spawn(BodySink::write_out(sink));
  auto answer = co_await http::send(std::move(request));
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

rt::Task<Outcome<void>> download_file(const DownloadTarget& target, std::shared_ptr<DownloadProgress> progress,
                                      const DownloadSettings& settings, std::shared_ptr<BodyBuffers> buffers,
                                      PauseSource paused) {
  auto offset = co_await rt::run_blocking([&] { return prepare_folders(target); });
  if (!offset) co_return std::unexpected(offset.error());
  const std::uint64_t at = *offset;

  // The first request always names a range, from 0 without a partial file;
  // next_step says whether its answer is written or the whole file is asked for.
  for (FileRequest which = FileRequest::Ranged;;) {
    auto sink = std::make_shared<BodySink>(target.partial_path, !target.gzip, target.download_limit, progress, buffers,
                                           settings.backlog_high, paused);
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
    auto streaming = stream_to(std::move(request), sink, decide, head_seen);
    auto streamed = co_await std::move(streaming);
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
    co_return co_await rt::run_blocking([&] { return finish_file(target, digest, settings.inflate_piece); });
  }
}

rt::Task<Outcome<void>> download_with_retry(const DownloadTarget& target, std::shared_ptr<DownloadProgress> progress,
                                            const DownloadSettings& settings, std::shared_ptr<BodyBuffers> buffers,
                                            PauseSource paused) {
  std::uint32_t failed = 0;
  for (;;) {
    auto attempt_task = download_file(target, progress, settings, buffers, paused);
    auto attempt = co_await std::move(attempt_task);
    if (attempt) co_return attempt;
    ++failed;
    auto wait = retry_wait(failed, settings.retries);
    if (!wait) co_return attempt;
    log::warn(kTarget, "{}", retry_warning(target.url, failed, *wait, attempt.error().text, settings.retries));
    co_await rt::sleep_for(*wait);
  }
}

rt::Task<GroupResult> download_group_task(std::string game_dir, std::string base_url, std::vector<FileInfo> entries,
                                          std::shared_ptr<DownloadProgress> progress,
                                          std::shared_ptr<const DownloadSettings> settings,
                                          std::shared_ptr<PathLocks> locks, PauseSource paused, PlacedHook placed) {
  GroupResult result;
  // Every file of the group passes through the same buffers.
  auto buffers = std::make_shared<BodyBuffers>();
  for (auto& entry : entries) {
    auto target = download_target(game_dir, base_url, entry);
    if (!target) {
      result.failed.emplace_back(entry, target.error());
      continue;
    }
    const auto plan = plan_entry(entry);
    if (plan == EntryPlan::Skip) {
      log::debug(kTarget, "跳过空文件: {}", entry.file_name);
      continue;
    }
    Outcome<void> done;
    {
      // The entry's paths are held while it is written, not while the page pauses.
      auto acquiring = PathLocks::acquire(locks, target->written_paths());
      auto held = co_await std::move(acquiring);
      if (plan == EntryPlan::CreateEmpty) {
        done = co_await rt::run_blocking([&] { return create_empty_file(*target); });
      } else {
        auto downloading = download_with_retry(*target, progress, *settings, buffers, paused);
        done = co_await std::move(downloading);
      }
    }
    if (done) {
      if (placed) placed(entry);
      result.downloaded.push_back(entry);
      co_await wait_while_paused(paused);
      emit_download_progress(*progress);
    } else {
      result.failed.emplace_back(entry, done.error().text);
    }
  }
  co_return result;
}

}  // namespace launcher
