#include "app/updater/downloader.hpp"

#include "app/report.hpp"
#include "app/updater/download_events.hpp"
#include "app/updater/list_file.hpp"
#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

namespace launcher {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;

constexpr char kTarget[] = "launcher_lib::updater::downloader";

// Reads of a gzip download while it is inflated.
constexpr std::size_t kFilePiece = 256u << 10;

// The engine's receive buffer for a game file: a large file moves in large
// pieces (fewer reads and wake-ups per byte); a small one keeps the engine's
// default, so that no request makes a buffer much larger than its file.
constexpr std::uint64_t kReceiveBuffer = 512u << 10;
constexpr std::uint64_t kDefaultReceiveBuffer = 16u << 10;

const std::string& empty_md5() {
  static const std::string digest = md5_hex("");
  return digest;
}

// Creates a file of our own for writing: whatever stands at the path (an
// earlier run's leftover, a link) is removed first, and the new file is made
// there without following a link. Answers the descriptor, or -1 with errno.
int create_fresh(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

http::Request file_request(const DownloadClient& client, const DownloadTarget& target) {
  http::Request r;
  r.url = target.url;
  r.connect_timeout = client.connect_timeout;
  r.stall_timeout = client.stall_timeout;
  r.low_speed_bytes = client.low_speed_bytes;
  r.low_speed_window = client.low_speed_window;
  r.proxy = client.proxy;
  r.receive_buffer = static_cast<std::size_t>(std::clamp(target.download_limit, kDefaultReceiveBuffer, kReceiveBuffer));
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

Outcome<std::uint64_t> prepare_folders(const DownloadTarget& t) {
  std::error_code ec;
  auto partial_dir = fs::path(t.partial_path).parent_path();
  if (!fs::is_directory(partial_dir, ec)) {
    ec.clear();
    fs::create_directories(partial_dir, ec);
    if (ec) return std::unexpected(log_error_with("fail to create download directory", Error{ErrorKind::Write, ec.message()}));
  }
  auto final_dir = fs::path(t.final_path).parent_path();
  if (!fs::is_directory(final_dir, ec)) {
    ec.clear();
    fs::create_directories(final_dir, ec);
    if (ec) return std::unexpected(log_error_with("fail to create extract directory", Error{ErrorKind::Write, ec.message()}));
  }
  struct stat st {};
  if (::lstat(t.partial_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return std::unexpected(log_error_with("fail to open .part metadata", errno_error(ErrorKind::Write, errno)));
  }
  // The partial file is ours: a link standing in its place is taken away,
  // never followed, and the download starts from nothing.
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(t.partial_path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(log_error_with("fail to remove .part", errno_error(ErrorKind::Write, errno)));
    }
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(log_error_with("fail to open .part metadata", Error{ErrorKind::Write, "not a regular file"}));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

Outcome<void> digest_mismatch(const std::string& expected, const std::string& actual) {
  log_and_report(kTarget, "文件 MD5 校验失败，预期: " + expected + ", 实际: " + actual);
  return fail(ErrorKind::DigestMismatch, "文件 MD5 校验失败");
}

// A write error of a streamed body; a body that ran past the listed size is
// dropped like a file whose digest did not match (the next attempt starts
// from nothing).
Outcome<void> drop_if_too_large(const DownloadTarget& t, const BodySink& sink, Error error) {
  if (sink.too_large()) {
    std::error_code ec;
    fs::remove(t.partial_path, ec);
    log_and_report(kTarget, std::string(kBodyTooLarge) + "，预期: " + std::to_string(t.download_limit) + " 字节");
  }
  return std::unexpected(std::move(error));
}

// A game's program arrives as data: a file placed under a name that ends in
// ".exe" may be run by whoever may read it (its builds are made for a system
// without execute permissions).
void allow_running_a_program(const std::string& path) {
  if (!path.ends_with(".exe")) return;
  std::error_code ec;
  const auto perms = fs::status(path, ec).permissions();
  if (ec) return;
  auto run = fs::perms::none;
  if ((perms & fs::perms::owner_read) != fs::perms::none) run |= fs::perms::owner_exec;
  if ((perms & fs::perms::group_read) != fs::perms::none) run |= fs::perms::group_exec;
  if ((perms & fs::perms::others_read) != fs::perms::none) run |= fs::perms::others_exec;
  fs::permissions(path, run, fs::perm_options::add, ec);
}

Outcome<void> rename_into(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(ErrorKind::Write, ec.message());
  allow_running_a_program(to);
  return {};
}

// The body is complete in the partial file: check it and put it in place.
Outcome<void> finish_file(const DownloadTarget& t, const std::string& streamed_md5) {
  std::error_code ec;
  if (!t.gzip) {
    if (streamed_md5 != t.md5) {
      fs::remove(t.partial_path, ec);
      return digest_mismatch(t.md5, streamed_md5);
    }
    return rename_into(t.partial_path, t.final_path);
  }
  // A gzip entry is inflated beside its final path; the compressed download
  // stays at the download path until then, unless that is the final path.
  bool own_path = t.download_path != t.final_path;
  std::string compressed = own_path ? t.download_path : t.partial_path;
  if (own_path) {
    fs::rename(t.partial_path, t.download_path, ec);
    if (ec) return std::unexpected(log_error_with("rename fail", Error{ErrorKind::Write, ec.message()}));
  }
  auto temp = inflate_temp_path(t.final_path);
  auto inflated = inflate_gzip_file(compressed, temp, t.final_size);
  if (!inflated) {
    // Neither the compressed download nor a part of the inflated file stays.
    fs::remove(temp, ec);
    fs::remove(compressed, ec);
    return std::unexpected(log_error_with("decompress fail", inflated.error()));
  }
  fs::remove(compressed, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail(ErrorKind::Write, ec.message());
  }
  if (*inflated != t.md5) {
    fs::remove(temp, ec);
    return digest_mismatch(t.md5, *inflated);
  }
  auto placed = rename_into(temp, t.final_path);
  if (!placed) fs::remove(temp, ec);
  return placed;
}

// An entry whose file is empty: an empty file replaces whatever is there.
Outcome<void> create_empty_file(const DownloadTarget& t) {
  std::error_code ec;
  fs::create_directories(fs::path(t.final_path).parent_path(), ec);
  if (ec) return std::unexpected(log_error_with("fail to create extract directory", Error{ErrorKind::Write, ec.message()}));
  auto temp = inflate_temp_path(t.final_path);
  int fd = create_fresh(temp);
  if (fd < 0) return std::unexpected(log_error_with("fail to open tmp file ", errno_error(ErrorKind::Write, errno)));
  ::close(fd);
  auto placed = rename_into(temp, t.final_path);
  if (!placed) fs::remove(temp, ec);
  return placed;
}

// Waits while the page has the download paused.
rt::Task<void> wait_while_paused() {
  while (DOWNLOAD_STATE.load() == 1) co_await rt::sleep_for(16ms);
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

std::vector<std::string> DownloadTarget::written_paths() const {
  std::vector<std::string> out{download_path, partial_path, final_path, inflate_temp_path(final_path)};
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string inflate_temp_path(const std::string& final_path) { return final_path + ".tmp"; }

std::expected<DownloadTarget, std::string> download_target(const std::string& game_dir, const std::string& base_url,
                                                           const FileInfo& entry) {
  auto download = game_file_path(game_dir, entry.file_name);
  auto final = game_file_path(game_dir, entry.origin_name);
  if (!download || !final) {
    return std::unexpected("文件名不安全: " + text::debug_quote(download ? entry.origin_name : entry.file_name));
  }
  std::string url_name = entry.file_name;
  std::replace(url_name.begin(), url_name.end(), '\\', '/');
  DownloadTarget t;
  t.url = file_url(base_url, url_name);
  t.download_path = download->lexically_normal().string();
  t.final_path = final->lexically_normal().string();
  t.partial_path = t.download_path + ".part";
  t.md5 = entry.md5;
  t.gzip = (entry.flag & 1) != 0;
  t.final_size = entry.origin_size;
  // A plain download is the final file. A gzip download is as large as the
  // list says; a list that does not say gets what deflate can add at most.
  t.download_limit = !t.gzip             ? entry.origin_size
                     : entry.file_size != 0 ? entry.file_size
                                            : entry.origin_size + entry.origin_size / 64 + (64u << 10);
  return t;
}

Outcome<std::string> inflate_gzip_file(const std::string& from, const std::string& to, std::uint64_t max_size) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno_error(ErrorKind::Write, errno));
  int out = create_fresh(to);
  if (out < 0) {
    int code = errno;
    ::close(in);
    return std::unexpected(errno_error(ErrorKind::Write, code));
  }
  GzipDecoder decoder;
  Md5 md5;
  std::optional<Error> failed;
  std::uint64_t written = 0;
  auto write_out = [&](std::string_view inflated) -> std::expected<void, std::string> {
    written += inflated.size();
    if (written > max_size) {
      failed = Error{ErrorKind::DigestMismatch, "the inflated file is larger than the list says"};
      return std::unexpected(failed->text);
    }
    if (int code = write_all(out, inflated); code != 0) {
      failed = errno_error(ErrorKind::Write, code);
      return std::unexpected(failed->text);
    }
    md5.update(inflated);
    return {};
  };
  std::string input(kFilePiece, '\0');
  while (!failed && !decoder.done()) {
    ssize_t n = ::read(in, input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = errno_error(ErrorKind::Write, errno);
    } else if (n == 0) {
      failed = Error{ErrorKind::Other, "unexpected end of gzip stream"};
    } else if (auto fed = decoder.feed(std::string_view(input.data(), static_cast<std::size_t>(n)), write_out); !fed) {
      if (!failed) failed = Error{ErrorKind::Other, fed.error()};
    }
  }
  ::close(in);
  if (::close(out) != 0 && !failed) failed = errno_error(ErrorKind::Write, errno);
  if (failed) return std::unexpected(*failed);
  return md5.hex();
}

rt::Task<Outcome<void>> download_file(const DownloadTarget& target, std::shared_ptr<DownloadProgress> progress,
                                      const DownloadClient& client, std::shared_ptr<BodyBuffers> buffers) {
  auto offset = co_await rt::run_blocking([&] { return prepare_folders(target); });
  if (!offset) co_return std::unexpected(offset.error());

  // The first request always names a range, from 0 without a partial file.
  auto sink = std::make_shared<BodySink>(target.partial_path, !target.gzip, target.download_limit, progress, buffers);
  auto request = file_request(client, target);
  request.range = std::to_string(*offset) + "-";
  AnswerAction action = AnswerAction::Refetch;
  bool head_seen = false;
  auto decide = [&, at = *offset](const http::Response& head) {
    auto range = head.header("Content-Range");
    action = decide_answer(head.status, at, range ? std::optional<std::string_view>(*range) : std::nullopt);
    if (action == AnswerAction::Refetch) return false;
    if (action == AnswerAction::Restart) log::info(kTarget, "⚠️ 服务器不支持断点续传，重新下载中…");
    sink->start_at(action == AnswerAction::Append ? WriteMode::Append : WriteMode::Restart, at);
    return true;
  };
  auto first_task = stream_to(std::move(request), sink, decide, head_seen);
  auto first = co_await std::move(first_task);
  if (first.write_error) co_return drop_if_too_large(target, *sink, *first.write_error);
  if (!head_seen) co_return std::unexpected(log_error_with("download fail", first.answer.error()));
  if (action != AnswerAction::Refetch) {
    if (!first.answer) co_return std::unexpected(first.answer.error());
  } else {
    // Asked again without a range; only a success is written, from byte 0.
    auto again =
        std::make_shared<BodySink>(target.partial_path, !target.gzip, target.download_limit, progress, buffers);
    again->start_at(WriteMode::Restart, 0);
    int refused_status = 0;
    bool second_head = false;
    auto usable = [&refused_status](const http::Response& head) {
      if (refetch_answer_usable(head.status)) return true;
      refused_status = head.status;
      return false;
    };
    auto second_task = stream_to(file_request(client, target), again, usable, second_head);
    auto second = co_await std::move(second_task);
    if (second.write_error) co_return drop_if_too_large(target, *again, *second.write_error);
    if (refused_status != 0) {
      co_return std::unexpected(log_error_with(
          "redownload fail", Error{ErrorKind::HttpStatus, "获取内容失败: " + http::status_text(refused_status)}));
    }
    if (!second_head) co_return std::unexpected(log_error_with("redownload fail", second.answer.error()));
    if (!second.answer) co_return std::unexpected(second.answer.error());
    sink = std::move(again);
  }
  std::string digest = target.gzip ? std::string() : sink->digest();
  co_return co_await rt::run_blocking([&] { return finish_file(target, digest); });
}

rt::Task<Outcome<void>> download_with_retry(const DownloadTarget& target, std::shared_ptr<DownloadProgress> progress,
                                            const DownloadClient& client, std::shared_ptr<BodyBuffers> buffers) {
  std::uint32_t failed = 0;
  for (;;) {
    auto attempt_task = download_file(target, progress, client, buffers);
    auto attempt = co_await std::move(attempt_task);
    if (attempt) co_return attempt;
    ++failed;
    auto wait = retry_wait(failed);
    if (!wait) co_return attempt;
    log::warn(kTarget, "{}", retry_warning(target.url, failed, *wait, attempt.error().text));
    co_await rt::sleep_for(*wait);
  }
}

rt::Task<GroupResult> download_group_task(std::string game_dir, std::string base_url, std::vector<FileInfo> entries,
                                          std::shared_ptr<DownloadProgress> progress,
                                          std::shared_ptr<const DownloadClient> client,
                                          std::shared_ptr<PathLocks> locks, PlacedHook placed) {
  GroupResult result;
  // Every file of the group passes through the same buffers.
  auto buffers = std::make_shared<BodyBuffers>();
  for (auto& entry : entries) {
    auto target = download_target(game_dir, base_url, entry);
    if (!target) {
      result.failed.emplace_back(entry, target.error());
      continue;
    }
    Outcome<void> done;
    if (entry.origin_size == 0) {
      if (entry.md5 != empty_md5()) {
        log::debug(kTarget, "跳过空文件: {}", entry.file_name);
        continue;
      }
      auto acquiring = PathLocks::acquire(locks, target->written_paths());
      auto held = co_await std::move(acquiring);
      done = co_await rt::run_blocking([&] { return create_empty_file(*target); });
    } else {
      auto acquiring = PathLocks::acquire(locks, target->written_paths());
      auto held = co_await std::move(acquiring);
      auto downloading = download_with_retry(*target, progress, *client, buffers);
      done = co_await std::move(downloading);
    }
    if (done) {
      if (placed) placed(entry);
      result.downloaded.push_back(entry);
      co_await wait_while_paused();
      emit_download_progress(*progress);
    } else {
      result.failed.emplace_back(entry, done.error().text);
    }
  }
  co_return result;
}

}  // namespace launcher
