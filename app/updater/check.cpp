#include "app/updater/check.hpp"

#include "app/context.hpp"
#include "app/report.hpp"
#include "app/service.hpp"
#include "app/service_addresses.hpp"
#include "app/updater/download_rules.hpp"
#include "app/updater/failure_words.hpp"
#include "app/updater/list_file.hpp"
#include "app/updater/state.hpp"
#include "base/crypto.hpp"
#include "base/durable.hpp"
#include "base/file_io.hpp"
#include "base/gzip.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "launcher/build_settings.hpp"
#include "platform/http.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>

namespace launcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kTarget[] = "launcher_lib::updater";
constexpr char kListTarget[] = "launcher_lib::updater::list_file";

// Runs work(i) for every i below `count` on the worker pool, one lane per
// core, each lane taking the next index when it is done with one (so a few
// large files do not hold up the rest). Continues once every lane is done.
// `work` owns (shares) what it touches: the lanes may outlive a cancelled caller.
rt::Task<void> for_each_on_workers(std::size_t count, std::function<void(std::size_t)> work) {
  if (count == 0) co_return;
  struct Shared {
    std::function<void(std::size_t)> work;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> lanes_left{0};
    rt::Notify done;
  };
  auto shared = std::make_shared<Shared>();
  shared->work = std::move(work);
  shared->count = count;
  std::size_t lanes = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  shared->lanes_left = lanes;
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    rt::spawn([](std::shared_ptr<Shared> s) -> rt::Task<void> {
      std::function<void()> run_lane = [s] {
        for (std::size_t i; (i = s->next.fetch_add(1)) < s->count;) s->work(i);
      };
      co_await rt::run_blocking(std::move(run_lane));
      if (s->lanes_left.fetch_sub(1) == 1) s->done.notify_one();
    }(shared));
  }
  co_await shared->done.wait();
}

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A GET of the game file server: its own client, no overall limit, but a
// limit on connecting, on a stalled transfer and on one that trickles. The
// check must see what the server has now: a cache on the way (a proxy) asks
// the server again before it answers ("no-cache"; Pragma for HTTP/1.0 caches).
// The file itself is asked for, and decoded when a server encodes it anyway.
platform::http::Request check_request(std::string url, const FetchLimits& limits) {
  platform::http::Request request;
  request.url = std::move(url);
  request.connect_timeout = limits.connect;
  request.stall_timeout = limits.stall;
  request.low_speed_bytes = limits.low_speed_bytes;
  request.low_speed_window = limits.low_speed_window;
  request.proxy = limits.proxy;
  request.fresh_connection = true;
  request.decode_content = true;
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  return request;
}

rt::Task<Outcome<platform::http::Response>> fetch(std::string url, FetchLimits limits) {
  auto request = check_request(std::move(url), limits);
  co_return co_await platform::http::send(std::move(request));
}

// The same GET whose body may not pass `max_bytes`: a larger one stops the
// transfer at once and fails it as TooLarge.
rt::Task<Outcome<platform::http::Response>> fetch_bounded(std::string url, FetchLimits limits,
                                                          std::uint64_t max_bytes) {
  auto request = check_request(std::move(url), limits);
  auto body = std::make_shared<std::string>();
  auto over = std::make_shared<bool>(false);
  request.on_body = [body, over, max_bytes](std::string_view chunk) {
    if (chunk.size() > max_bytes - body->size()) {
      *over = true;
      return false;
    }
    body->append(chunk);
    return true;
  };
  auto answer = co_await platform::http::send(std::move(request));
  if (*over) co_return fail(ErrorKind::TooLarge, "the body is larger than " + std::to_string(max_bytes) + " bytes");
  if (answer) answer->body = std::move(*body);
  co_return answer;
}

// The game's version file below its folder, as a list names it.
constexpr std::string_view kVersionFile = "version.txt";

// The local version; nothing when the file cannot be read or does not parse.
std::optional<Version> read_local_version(const fs::path& game_dir) {
  auto text = read_whole_file((game_dir / kVersionFile).string(), 1 << 20);
  if (!text) return std::nullopt;
  auto version = parse_version(*text);
  if (!version) return std::nullopt;
  return *version;
}

// A listed name as the file below the game folder that it becomes (the
// path a download of it writes, relative): "\" read as "/", and runs of "/"
// as one (a safe name has no "." or ".." piece).
std::string listed_path(std::string_view name) {
  auto path = game_file_path({}, name);
  return path ? path->lexically_normal().string() : std::string(name);
}

// The first file that the list names twice with two digests, if any.
std::optional<std::string> name_listed_twice(const std::vector<FileInfo>& files) {
  std::unordered_map<std::string, const FileInfo*> seen;
  seen.reserve(files.size());
  for (const auto& f : files) {
    auto [it, added] = seen.try_emplace(listed_path(f.origin_name), &f);
    if (!added && it->second->md5 != f.md5) return f.origin_name;
  }
  return std::nullopt;
}

using SharedFiles = std::shared_ptr<const std::vector<FileInfo>>;

// The game folder, opened once for the looks at its files: each is looked up
// from it by the name's relative path (its pieces below the folder only).
struct GameFolder {
  int fd = -1;
  explicit GameFolder(const fs::path& dir) : fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~GameFolder() {
    if (fd >= 0) ::close(fd);
  }
  GameFolder(const GameFolder&) = delete;
  GameFolder& operator=(const GameFolder&) = delete;
};

// What a listed name is on disk: one look (links followed), the size of a
// regular file; not there for anything else or nothing there.
LocalFile look_at(const GameFolder& folder, const FileInfo& entry) {
  LocalFile local;
  auto relative = game_file_relative(entry.origin_name);
  if (!relative) return local;
  local.safe = true;
  struct stat st {};
  if (folder.fd < 0 || ::fstatat(folder.fd, relative->c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return local;
  local.exists = true;
  local.size = static_cast<std::uint64_t>(st.st_size);
  return local;
}

// The state of each listed file on disk, looked at on the worker pool.
rt::Task<std::vector<LocalFile>> look_at_files(fs::path game_dir, SharedFiles files) {
  auto out = std::make_shared<std::vector<LocalFile>>(files->size());
  auto folder = std::make_shared<const GameFolder>(game_dir);
  std::function<void(std::size_t)> look = [folder, files, out](std::size_t i) {
    (*out)[i] = look_at(*folder, (*files)[i]);
  };
  co_await for_each_on_workers(files->size(), std::move(look));
  co_return std::move(*out);
}

// The game folder's local list; any error counts as an empty list.
rt::Task<SharedFiles> read_local_list(std::string game_dir) {
  std::function<std::vector<FileInfo>()> read = [game_dir] {
    auto list = read_list_file(game_dir);
    return list ? std::move(*list) : std::vector<FileInfo>{};
  };
  co_return std::make_shared<const std::vector<FileInfo>>(co_await rt::run_blocking(std::move(read)));
}

// How many local-list entries are looked at in one call to the worker pool.
constexpr std::size_t kQuickLookRun = 512;

// The quick check's look at the local list's files while the list is read:
// list.pd is parsed on one worker, and each run of entries read is looked at
// on the others meanwhile. True when every listed file is there with its
// listed size; the local list (any error counts as an empty list, which passes).
rt::Task<std::pair<SharedFiles, bool>> quick_look(std::string game_dir) {
  struct Look {
    std::vector<FileInfo> files;
    std::shared_ptr<const GameFolder> folder;
    std::atomic<bool> passes{true};
    std::atomic<std::size_t> pending{1};   // the runs under way and the reading
    rt::Notify done;
    void one_done() {
      if (pending.fetch_sub(1) == 1) done.notify_one();
    }
  };
  auto look = std::make_shared<Look>();
  look->folder = std::make_shared<const GameFolder>(game_dir);
  // Each run of entries, once read, is looked at on another worker.
  EntriesReady ready = [look](const FileInfo* entries, std::size_t from, std::size_t to) {
    look->pending.fetch_add(1);
    rt::spawn([](std::shared_ptr<Look> l, const FileInfo* entries, std::size_t from, std::size_t to) -> rt::Task<void> {
      std::function<void()> run = [l, entries, from, to] {
        for (std::size_t i = from; i < to && l->passes.load(std::memory_order_relaxed); ++i) {
          auto local = look_at(*l->folder, entries[i]);
          if (!local.exists || local.size != entries[i].origin_size) l->passes = false;
        }
      };
      co_await rt::run_blocking(std::move(run));
      l->one_done();
    }(look, entries, from, to));
  };
  std::function<bool()> read = [look, game_dir, ready] {
    auto read = read_list_file(game_dir, &look->files, ready, kQuickLookRun);
    look->one_done();
    return read.has_value();
  };
  const bool read_whole = co_await rt::run_blocking(std::move(read));
  // The runs read the entries where they are: none may be left when they change.
  co_await look->done.wait();
  if (!read_whole) co_return std::pair{std::make_shared<const std::vector<FileInfo>>(), true};
  co_return std::pair{SharedFiles(look, &look->files), look->passes.load()};
}

}  // namespace

Verdict judge_entry(const FileInfo& remote, const LocalFile& local) {
  if (!local.safe) return Verdict::Fetch;
  bool right_size = local.exists && local.size == remote.origin_size;
  if (local.listed && !local.unreadable_version) {
    return local.listed->md5 == remote.md5 && right_size ? Verdict::UpToDate : Verdict::Fetch;
  }
  return right_size ? Verdict::Hash : Verdict::Fetch;
}

std::uint64_t download_size(const std::vector<FileInfo>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += entry_download_size(f);
  return total;
}

rt::Task<Outcome<FileListComparison>> compare_file_lists(std::string base_url, std::string game_dir_text,
                                                         FetchLimits limits, Comparison how) {
  const std::uint64_t max_list = limits.max_list_bytes != 0 ? limits.max_list_bytes : build::kMaxFileListBytes;
  const auto started = Clock::now();
  const fs::path game_dir(game_dir_text);

  // The local list is read once, when first needed.
  SharedFiles local;

  // 1. The remote version.
  auto version_url = base_url + "/version.txt";
  auto version_answer = co_await fetch(std::move(version_url), limits);
  if (!version_answer) co_return std::unexpected(std::move(version_answer.error()));
  if (version_answer->status != 200) {
    co_return fail(ErrorKind::HttpStatus, "获取内容失败: " + platform::http::status_text(version_answer->status));
  }
  auto remote_version = parse_version(version_answer->body);
  if (!remote_version) co_return fail(ErrorKind::BadVersion, std::move(remote_version.error().text));

  // 2, 3. The local version, and the quick check when it is the same: every file
  // of the local list there with its size. The file list is not even fetched then.
  std::function<std::optional<Version>()> read_version = [game_dir] { return read_local_version(game_dir); };
  auto local_version = co_await rt::run_blocking(std::move(read_version));
  if (how == Comparison::QuickCheckFirst && local_version && *local_version == *remote_version) {
    auto looking = quick_look(game_dir_text);
    auto looked = co_await std::move(looking);
    local = std::move(looked.first);
    if (looked.second) {
      log::info(kListTarget, "当前游戏版本号: {}, 无需更新", fmt_version_debug(*remote_version));
      co_return FileListComparison{{}, {}, *remote_version};
    }
  }
  log::info(kListTarget, "检测到的游戏版本号: {}, 花费时间 {}", fmt_version_debug(*remote_version),
            elapsed_ms(started));

  // 5. The remote list: gzip with its trailer checked, UTF-8, a file list.
  auto list_url = base_url + "/list.z";
  auto list_answer = co_await fetch_bounded(std::move(list_url), limits, max_list);
  auto refuse_large_list = [&]() {
    auto message = "获取文件清单失败: 文件清单超过 " + std::to_string(max_list) + " 字节";
    log_and_report(kListTarget, message);
    return fail(ErrorKind::BadList, std::move(message));
  };
  if (!list_answer && list_answer.error().kind == ErrorKind::TooLarge) co_return refuse_large_list();
  if (!list_answer) co_return std::unexpected(std::move(list_answer.error()));
  if (list_answer->status != 200) {
    auto message = "获取文件清单失败: " + platform::http::status_text(list_answer->status);
    log_and_report(kListTarget, message);
    co_return fail(ErrorKind::HttpStatus, std::move(message));
  }
  std::function<Outcome<ListFile>()> unpack = [body = std::move(list_answer->body), max_list]() -> Outcome<ListFile> {
    auto json = gunzip(body, static_cast<std::size_t>(max_list));
    if (!json && json.error().kind == ErrorKind::TooLarge) return std::unexpected(std::move(json.error()));
    if (!json) return fail(ErrorKind::BadList, std::move(json.error().text));
    if (auto bad = text::first_invalid_utf8(*json)) {
      return fail(ErrorKind::BadList, "invalid utf-8 sequence at byte " + std::to_string(*bad));
    }
    auto list = parse_list_file(*json);
    if (!list) return fail(ErrorKind::BadList, std::move(list.error().text));
    // Two digests for one file: one of them is always wrong, and the file
    // would be fetched again on every run.
    if (auto twice = name_listed_twice(list->files)) {
      auto shown = is_safe_list_name(*twice) ? *twice : text::debug_quote(*twice);
      return fail(ErrorKind::BadList, "文件清单有重复的文件: " + shown);
    }
    return std::move(*list);
  };
  auto unpacked = co_await rt::run_blocking(std::move(unpack));
  if (!unpacked && unpacked.error().kind == ErrorKind::TooLarge) co_return refuse_large_list();
  if (!unpacked) co_return std::unexpected(std::move(unpacked.error()));
  auto remote = std::make_shared<std::vector<FileInfo>>(std::move(unpacked->files));
  log::info(kListTarget, "检测到的文件清单数量: {}, 花费时间 {}", remote->size(), elapsed_ms(started));

  // 7, 8. The comparison: only files that the local list does not vouch for are hashed.
  if (!local) local = co_await read_local_list(game_dir_text);
  std::unordered_map<std::string_view, const FileInfo*> by_name;
  for (const auto& entry : *local) by_name.try_emplace(entry.origin_name, &entry);
  auto on_disk = co_await look_at_files(game_dir, remote);
  auto verdicts = std::make_shared<std::vector<Verdict>>(remote->size());
  auto to_hash = std::make_shared<std::vector<std::size_t>>();
  for (std::size_t i = 0; i < remote->size(); ++i) {
    if (auto it = by_name.find((*remote)[i].origin_name); it != by_name.end()) on_disk[i].listed = it->second;
    // The version file on disk is the one the local version was read from.
    if (!local_version && on_disk[i].safe && game_file_relative((*remote)[i].origin_name) == kVersionFile) {
      on_disk[i].unreadable_version = true;
    }
    (*verdicts)[i] = judge_entry((*remote)[i], on_disk[i]);
    if ((*verdicts)[i] == Verdict::Hash) to_hash->push_back(i);
  }
  // A file found good is flushed on the worker that hashed it, and then the
  // folders that hold its name, before any list names it; one that cannot be
  // flushed is fetched.
  auto hashed_paths = std::make_shared<std::vector<std::string>>(to_hash->size());
  std::function<void(std::size_t)> hash = [game_dir, remote, verdicts, to_hash, hashed_paths](std::size_t k) {
    auto i = (*to_hash)[k];
    auto path = game_file_path(game_dir, (*remote)[i].origin_name);
    if (path) (*hashed_paths)[k] = path->lexically_normal().string();
    bool same = path && file_md5_hex(path->string()) == (*remote)[i].md5 &&
                flush_file((*hashed_paths)[k], Links::Followed).has_value();
    (*verdicts)[i] = same ? Verdict::UpToDate : Verdict::Fetch;
  };
  co_await for_each_on_workers(to_hash->size(), std::move(hash));
  if (!to_hash->empty()) {
    std::function<void()> flush_names = [game_dir, verdicts, to_hash, hashed_paths] {
      const auto top = game_dir.lexically_normal().string();
      std::map<std::string, bool> on_disk;   // folder -> flushed
      for (std::size_t k = 0; k < to_hash->size(); ++k) {
        auto& verdict = (*verdicts)[(*to_hash)[k]];
        if (verdict != Verdict::UpToDate) continue;
        for (const auto& folder : folders_naming((*hashed_paths)[k], top)) {
          auto [it, added] = on_disk.try_emplace(folder, true);
          if (added) it->second = flush_folder(folder).has_value();
          if (!it->second) verdict = Verdict::Fetch;
        }
      }
    };
    co_await rt::run_blocking(std::move(flush_names));
  }

  FileListComparison out;
  out.version = *remote_version;
  out.to_fetch.reserve(static_cast<std::size_t>(std::count_if(
      verdicts->begin(), verdicts->end(), [](Verdict v) { return v != Verdict::UpToDate; })));
  for (std::size_t i = 0; i < remote->size(); ++i) {
    if ((*verdicts)[i] != Verdict::UpToDate) out.to_fetch.push_back((*remote)[i]);
  }
  for (auto i : *to_hash) {
    if ((*verdicts)[i] == Verdict::UpToDate) ++out.hashed_in_place;
  }
  // Every look and every hash is done: nothing reads the remote list any more.
  out.remote_files = std::move(*remote);
  log::info(kListTarget, "检测到需要下载的文件数量: {}, 花费时间 {}", out.to_fetch.size(), elapsed_ms(started));
  co_return out;
}

namespace {

using CheckResult = Outcome<std::vector<FileInfo>>;

// One check and what it answers. The check runs once; every caller that asked
// while it ran waits for its end and gets a copy of the result.
struct SharedCheck {
  std::optional<CheckResult> result;
  std::exception_ptr thrown;
  std::vector<std::shared_ptr<rt::Notify>> waiters;
};

// The check under way, if any; its result and waiters are changed under this
// lock too.
Guarded<std::shared_ptr<SharedCheck>> g_running_check;

// Saves the completed list after a comparison that found nothing to fetch
// but files that the local list did not name.
rt::Task<void> complete_local_list(std::string game_dir, std::vector<FileInfo> files) {
  std::function<void()> save = [game_dir, files = std::move(files)] {
    auto saved = write_list_file(game_dir, files);   // a failed write is logged and reported there
    if (saved) log::info(kTarget, "文件清单已补全 {}", files.size());
  };
  co_await rt::run_blocking(std::move(save));
}

rt::Task<CheckResult> run_check() {
  auto context = snapshot_app_context();
  auto base_url = get_game_base_url();
  log::info(kTarget, "检查游戏更新 {} {} at path {}", context.default_game_name, base_url, context.games_dir);

  AppUpdateInfo info;
  info.game = context.default_game_name;
  info.games_dir = context.games_dir;
  info.base_url = base_url;
  auto game_dir = (fs::path(info.games_dir) / info.game).string();
  std::error_code ec;
  if (!fs::exists(game_dir, ec)) {
    log::info(kTarget, "游戏目录不存在: {}", game_dir);
    info.update_state = 1;
  }

  auto comparing = compare_file_lists(base_url, game_dir, download_settings().check);
  auto comparison = co_await std::move(comparing);
  if (!comparison) {
    log::error(kTarget, "获取更新信息失败: {}", comparison.error().text);
    const auto kind = comparison.error().kind;
    emit_game_check_failed(failure_words(kind), failure_key(kind));
    co_return std::unexpected(std::move(comparison.error()));
  }
  if (comparison->to_fetch.empty() && comparison->hashed_in_place > 0) {
    co_await complete_local_list(game_dir, comparison->remote_files);
  }
  info.version = comparison->version;
  if (!comparison->to_fetch.empty()) {
    if (info.update_state != 1) info.update_state = 2;
    info.total_size = download_size(comparison->to_fetch);
  }
  emit_game_update_info(info);
  {
    // A download the player asked for while this check ran stays asked for
    // while there is something to fetch: the new record must not drop the click.
    auto live = UPDATE_INFO.lock();
    info.update_requested = live->update_requested && info.update_state != 0;
    *live = std::move(info);
  }
  co_return std::move(comparison->to_fetch);
}

// Runs the check of `shared` and hands its end to every waiter.
rt::Task<void> run_shared_check(std::shared_ptr<SharedCheck> shared) {
  std::optional<CheckResult> result;
  std::exception_ptr thrown;
  try {
    result = co_await run_check();
  } catch (...) {
    thrown = std::current_exception();
  }
  std::vector<std::shared_ptr<rt::Notify>> waiters;
  {
    auto running = g_running_check.lock();
    shared->result = std::move(result);
    shared->thrown = thrown;
    waiters = std::move(shared->waiters);
    if (*running == shared) running->reset();
  }
  for (auto& w : waiters) w->notify_one();
}

}  // namespace

rt::Task<Outcome<std::vector<FileInfo>>> check_game_update() {
  auto done = std::make_shared<rt::Notify>();
  std::shared_ptr<SharedCheck> shared;
  bool start = false;
  {
    auto running = g_running_check.lock();
    if (!*running) {
      *running = std::make_shared<SharedCheck>();
      start = true;
    }
    shared = *running;
    shared->waiters.push_back(done);
  }
  if (start) {
    rt::spawn(run_shared_check(shared));
  } else {
    log::info(kTarget, "等待正在进行的游戏更新检查");
  }
  co_await done->wait();
  std::optional<CheckResult> result;
  std::exception_ptr thrown;
  {
    auto running = g_running_check.lock();
    result = shared->result;
    thrown = shared->thrown;
  }
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*result);
}

rt::Task<Outcome<std::string>> start_check_app() {
  (void)co_await query_launcher_patch();
  auto checked = co_await check_game_update();
  if (!checked) co_return fail(ErrorKind::Other, failure_words(checked.error().kind));
  co_return get_update_info();
}

}  // namespace launcher
