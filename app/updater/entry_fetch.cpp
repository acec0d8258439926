#include "app/updater/entry_fetch.hpp"

#include "app/report.hpp"
#include "base/log.hpp"
#include "platform/http.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace launcher {
namespace {

namespace http = platform::http;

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

// What the answer's head said, for the attempt's request.
struct Head {
  HeadStep step = HeadStep::Refuse;
  int status = 0;
  bool seen = false;
};

// Sends the request with the sink as its body's receiver, gives the group's
// turn back once the transfer is over and waits for the writer. `on_head`
// decides from the answer's status and headers whether the body is wanted; it
// is also asked when the answer has no body at all.
rt::Task<Streamed> stream_to(http::Request request, std::shared_ptr<BodySink> sink,
                             std::function<bool(const http::Response&)> on_head, Head& head, RequestTurn::Lease turn,
                             std::shared_ptr<RunStop> stop) {
  request.pause = sink->pause_switch();
  request.on_head = [on_head, &head](const http::Response& h) {
    head.seen = true;
    return on_head(h);
  };
  request.on_body = [sink](std::string_view piece) { return sink->push(piece); };
  if (!sink->is_held()) rt::spawn(BodySink::write_out(sink));
  auto sending = send_unless_stopped(std::move(request), std::move(stop));
  auto answer = co_await std::move(sending);
  turn.release();
  bool wanted = true;
  if (answer && !head.seen) {
    head.seen = true;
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

// What the one call of a held body did: a failed write, or the end of the file.
struct HeldEnd {
  Outcome<void> written;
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
    end.written = sink->write_held(whole);
    if (!end.written || !whole) return end;
    auto checked = check_finished(target, target.gzip ? std::string() : sink->digest(), inflate_piece);
    end.placed = checked ? place_checked(target, *checked) : Outcome<void>(std::unexpected(checked.error()));
    return end;
  });
}

// A body that has ended in its partial file: checked, then flushed and put in
// place, the flush waiting for the disk beside the group's next files.
rt::Task<Outcome<void>> check_and_place(const DownloadTarget& target, std::string digest, std::size_t inflate_piece) {
  auto checked = co_await rt::run_blocking([&] { return check_finished(target, digest, inflate_piece); });
  if (!checked) co_return std::unexpected(checked.error());
  co_return co_await rt::run_waiting([&] { return place_checked(target, *checked); });
}

// An earlier run received the whole body and ended before putting it in
// place: it is checked and placed with no request (a ranged one would only
// meet a 416 and fetch it all again).
rt::Task<Outcome<void>> place_whole_partial(const DownloadTarget& target, std::size_t inflate_piece) {
  auto checked = co_await rt::run_blocking([&] { return check_whole_partial(target, inflate_piece); });
  if (!checked) co_return std::unexpected(checked.error());
  co_return co_await rt::run_waiting([&] { return place_checked(target, *checked); });
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// One request of an attempt, from the partial file's `at` bytes: what its
// answer's head decides (next_step), where the sink writes and the validator
// it keeps. `if_range`: the request named `validator`.
std::function<bool(const http::Response&)> head_decider(FileRequest which, std::uint64_t at, bool if_range,
                                                        const std::optional<std::string>& validator,
                                                        std::shared_ptr<BodySink> sink, Head& out) {
  return [which, at, if_range, &validator, sink, &out](const http::Response& head) {
    const bool encoded = head.coding != http::ContentCoding::None;
    out.status = head.status;
    out.step = next_step(which, head.status, at, optional_view(head.header("Content-Range")), encoded);
    auto begun =
        resume_validator(optional_view(head.header("ETag")), optional_view(head.header("Last-Modified")), encoded);
    if (out.step == HeadStep::Append) sink->start_at(WriteMode::Append, at);
    if (out.step == HeadStep::Restart) {
      if (which == FileRequest::Ranged) {
        // Sent with If-Range: a whole answer under another validator is the file changed on the server.
        log::info(kTarget, "{}", if_range && begun != validator ? "⚠️ 服务器上的文件已更新，重新下载中…"
                                                                : "⚠️ 服务器不支持断点续传，重新下载中…");
      }
      sink->start_at(WriteMode::Restart, 0);
    }
    if (out.step == HeadStep::AskWhole && encoded && head.status == 206 && at > 0) {
      log::info(kTarget, "⚠️ 服务器压缩了续传的内容，从头下载中…");
    }
    // The answer that begins the partial file gives the validator of its resume.
    if (out.step == HeadStep::Restart || (out.step == HeadStep::Append && at == 0)) {
      sink->begin_with_validator(std::move(begun));
    }
    return out.step == HeadStep::Append || out.step == HeadStep::Restart;
  };
}

// The sink of one request: a small file's body is held in memory and needs
// no buffers of the group; a large one waits for one of the group's sets.
rt::Task<std::shared_ptr<BodySink>> make_sink(const DownloadTarget& target, const FetchShare& group,
                                              std::shared_ptr<EntryCount> counted,
                                              std::optional<BufferPool::Lease>& buffers) {
  const auto& settings = *group.settings;
  if (target.download_limit <= settings.held_body_limit) {
    co_return BodySink::held(target.partial_path, !target.gzip, target.download_limit, group.progress, counted,
                             group.paused);
  }
  auto taking = BufferPool::take(group.buffers);
  buffers.emplace(co_await std::move(taking));
  co_return std::make_shared<BodySink>(target.partial_path, !target.gzip, target.download_limit, group.progress,
                                       counted, buffers->get(), settings.backlog_high, group.paused);
}

// One attempt of an entry, and whether the page's pause broke it off.
struct Attempt {
  const DownloadTarget& target;
  const FetchShare& group;
  std::shared_ptr<EntryCount> counted;
  bool broken_by_pause = false;

  // One attempt: the ranged request, then, when its answer cannot be used,
  // the request for the whole file. Each request goes out in the group's turn
  // (`taken`, the turn the group took for the entry's first request, or one
  // waited for) and, while the page has the download paused, only once it is
  // resumed. `prepared`: the partial file's size as the group task found it
  // when it made the entry's folders (a first attempt); without it the
  // folders are made here.
  rt::Task<Outcome<void>> run(std::optional<RequestTurn::Lease> taken, std::optional<Outcome<std::uint64_t>> prepared);

  // What the request's end means for the attempt; nothing: the whole file is
  // asked for next.
  rt::Task<std::optional<Outcome<void>>> settle(BodySink& sink, Streamed& streamed, const Head& head,
                                                FileRequest which);
};

rt::Task<Outcome<void>> Attempt::run(std::optional<RequestTurn::Lease> taken,
                                     std::optional<Outcome<std::uint64_t>> prepared) {
  const auto& settings = *group.settings;
  if (!prepared) {
    std::function<Outcome<std::uint64_t>()> prepare = [this] { return prepare_folders(target); };
    prepared.emplace(co_await rt::run_blocking(std::move(prepare)));
  }
  if (!*prepared) co_return std::unexpected(prepared->error());
  const std::uint64_t at = **prepared;
  if (at > 0 && target.download_size_known && at == target.download_limit) {
    taken.reset();
    auto placing = place_whole_partial(target, settings.inflate_piece);
    co_return co_await std::move(placing);
  }
  // A resume names the validator of the answer that began the partial file:
  // a file changed on the server since then comes whole, not its new tail.
  std::optional<std::string> validator;
  if (at > 0) validator = co_await rt::run_blocking([this] { return read_resume_validator(target); });

  // The first request always names a range, from 0 without a partial file;
  // next_step says whether its answer is written or the whole file is asked for.
  for (FileRequest which = FileRequest::Ranged;; which = FileRequest::Whole) {
    std::optional<RequestTurn::Lease> turn = std::move(taken);
    taken.reset();
    if (!turn) {
      auto taking = RequestTurn::take(group.turn);
      turn.emplace(co_await std::move(taking));
    }
    co_await group.paused.resumed();
    if (group.stop->stopped()) co_return fail(ErrorKind::Cancelled, kRunStopped);
    std::optional<BufferPool::Lease> buffers;
    auto making = make_sink(target, group, counted, buffers);
    auto sink = co_await std::move(making);
    auto request = file_request(settings, target);
    request.range = request_range(which, at);
    const bool if_range = which == FileRequest::Ranged && at > 0 && validator;
    if (if_range) request.headers.emplace_back("If-Range", *validator);
    Head head;
    auto decide = head_decider(which, at, if_range, validator, sink, head);
    auto streaming = stream_to(std::move(request), sink, std::move(decide), head, std::move(*turn), group.stop);
    auto streamed = co_await std::move(streaming);
    // The writer is done with the buffers.
    buffers.reset();
    auto settling = settle(*sink, streamed, head, which);
    auto settled = co_await std::move(settling);
    if (settled) co_return std::move(*settled);
  }
}

rt::Task<std::optional<Outcome<void>>> Attempt::settle(BodySink& sink, Streamed& streamed, const Head& head,
                                                       FileRequest which) {
  const auto& settings = *group.settings;
  const bool body_wanted = head.seen && (head.step == HeadStep::Append || head.step == HeadStep::Restart);
  if (sink.is_held() && body_wanted && !streamed.write_error) {
    // Written in one call, and a whole body checked and placed in it too;
    // the bytes of a body that broke off stay for the next attempt.
    auto finishing = finish_held(target, sink.shared_from_this(), streamed.answer.has_value(), settings.inflate_piece);
    auto held = co_await std::move(finishing);
    if (!held.written) streamed.write_error = std::move(held.written.error());
    if (held.placed) co_return std::move(*held.placed);
  }
  const char* failure = which == FileRequest::Ranged ? "download fail" : "redownload fail";
  if (streamed.write_error) co_return drop_if_too_large(target, sink, *streamed.write_error);
  // The run's stop ended the transfer: the bytes written stay for the next run.
  if (!streamed.answer && group.stop->stopped()) co_return fail(ErrorKind::Cancelled, kRunStopped);
  // A transfer that broke off (no answer, or its body cut short) while the
  // pause held it: a connection the server closed while it stood still.
  auto broke_in_pause = [&] { return sink.held_by_page() || group.paused.paused(); };
  if (!head.seen) {
    broken_by_pause = broke_in_pause();
    co_return std::unexpected(log_error_with(failure, streamed.answer.error()));
  }
  if (head.step == HeadStep::Refuse) {
    co_return std::unexpected(
        log_error_with(failure, Error{ErrorKind::HttpStatus, "获取内容失败: " + http::status_text(head.status)}));
  }
  if (head.step == HeadStep::AskWhole) co_return std::nullopt;
  if (!streamed.answer) {
    broken_by_pause = broke_in_pause();
    co_return std::unexpected(streamed.answer.error());
  }
  auto placing = check_and_place(target, target.gzip ? std::string() : sink.digest(), settings.inflate_piece);
  co_return co_await std::move(placing);
}

}  // namespace

void RunStop::stop(const Error& why) {
  if (stopped_.exchange(true)) return;
  log::error(kTarget, "游戏目录无法写入, 停止本次下载: {}", why.text);
  switch_->set(true);
}

rt::Task<Outcome<void>> fetch_entry(const DownloadTarget& target, std::uint64_t share,
                                    std::shared_ptr<const FetchShare> group, RequestTurn::Lease taken,
                                    Outcome<std::uint64_t> prepared) {
  std::optional<RequestTurn::Lease> first(std::move(taken));
  std::optional<Outcome<std::uint64_t>> first_offset(std::move(prepared));
  auto counted = std::make_shared<EntryCount>(share);
  const auto& settings = *group->settings;
  auto& stop = *group->stop;
  std::uint32_t failed = 0;
  for (;;) {
    Attempt attempt{target, *group, counted};
    auto attempt_task = attempt.run(std::move(first), std::move(first_offset));
    first.reset();
    first_offset.reset();
    auto done = co_await std::move(attempt_task);
    if (done) co_return done;
    // No attempt mends a game folder that cannot be written: the run stops.
    if (stops_the_run(done.error().kind)) stop.stop(done.error());
    if (stop.stopped()) co_return done;
    if (attempt.broken_by_pause) {
      log::info(kTarget, "{}", pause_break_note(target.url, done.error().text));
      continue;
    }
    ++failed;
    auto wait = retry_wait(failed, settings.retries);
    if (!wait) co_return done;
    log::warn(kTarget, "{}", retry_warning(target.url, failed, *wait, done.error().text, settings.retries));
    auto waiting = rt::sleep_for(*wait);
    auto stopping = stop.wait();
    co_await rt::first_of(std::move(waiting), std::move(stopping));
  }
}

}  // namespace launcher
