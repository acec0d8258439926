#include "app/updater/update_step.hpp"

#include "app/report.hpp"
#include "app/updater/check.hpp"
#include "app/updater/download_events.hpp"
#include "app/updater/download_rules.hpp"
#include "app/updater/download_settings.hpp"
#include "app/updater/downloader.hpp"
#include "app/updater/failure_words.hpp"
#include "app/updater/list_file.hpp"
#include "app/updater/list_keeper.hpp"
#include "app/updater/state.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr char kTarget[] = "launcher_lib::updater";
constexpr char kDownloadTarget[] = "launcher_lib::updater::downloader";

// One spawned group task and how it ended.
struct GroupJoin {
  std::optional<GroupResult> result;
  std::string abnormal;   // set when the task ended by an exception
  rt::Notify done;
};

rt::Task<void> run_group(std::shared_ptr<GroupJoin> join, rt::Task<GroupResult> task) {
  try {
    join->result = co_await std::move(task);
  } catch (...) {
    auto error = std::current_exception();
    report_panic(error, std::source_location::current());
    auto info = panic_info(error, std::source_location::current());
    join->abnormal = "task panicked: " + info.message.value_or("Box<dyn Any>");
  }
  join->done.notify_one();
}

// The remote entries that were not to be fetched, in remote order.
std::vector<FileInfo> kept_entries(const FileListComparison& comparison) {
  std::set<std::string_view> fetched;
  for (const auto& e : comparison.to_fetch) fetched.insert(e.file_name);
  std::vector<FileInfo> out;
  for (const auto& e : comparison.remote_files) {
    if (!fetched.contains(e.file_name)) out.push_back(e);
  }
  return out;
}

// The game's version file: placed only once every other file of a run is.
bool is_version_file(const FileInfo& e) { return e.origin_name == "version.txt"; }

// The local list before the run; any error counts as an empty list.
rt::Task<std::vector<FileInfo>> local_list_before(std::string game_dir) {
  // Named, not a temporary: a lambda temporary in a co_await is destroyed twice by this compiler.
  std::function<std::vector<FileInfo>()> read = [game_dir] {
    auto list = read_list_file(game_dir);
    return list ? std::move(*list) : std::vector<FileInfo>{};
  };
  co_return co_await rt::run_blocking(std::move(read));
}

// What failed in a download run: the name and the error.
using Failures = std::vector<std::pair<std::string, Error>>;

// Runs the groups of one download run and joins them from the last spawned to
// the first, adding what they downloaded to `downloaded` and what failed to
// `failures`. The groups share the run's stop.
rt::Task<void> run_groups(std::vector<std::vector<FileInfo>> groups, const std::string& game_dir,
                          const std::string& base_url, std::shared_ptr<DownloadProgress> progress,
                          std::shared_ptr<const DownloadSettings> settings, std::shared_ptr<PathLocks> locks,
                          PauseSource paused, PlacedHook placed, std::shared_ptr<RunStop> stop,
                          std::vector<FileInfo>& downloaded, Failures& failures) {
  std::vector<std::shared_ptr<GroupJoin>> joins;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    auto join = std::make_shared<GroupJoin>();
    // Each group on the transfer engine of its index.
    auto group_settings = std::make_shared<DownloadSettings>(*settings);
    group_settings->engine_hint = static_cast<unsigned>(i);
    rt::spawn(run_group(join, download_group_task(game_dir, base_url, std::move(groups[i]), progress,
                                                  std::move(group_settings), locks, paused, placed, stop)));
    joins.push_back(std::move(join));
  }
  for (auto it = joins.rbegin(); it != joins.rend(); ++it) {
    auto& join = **it;
    co_await join.done.wait();
    if (!join.result) {
      log_and_report(kTarget, "fail to download " + join.abnormal);
      failures.emplace_back("未知文件", Error{ErrorKind::Other, "下载任务异常: " + join.abnormal});
      continue;
    }
    for (auto& e : join.result->downloaded) downloaded.push_back(std::move(e));
    join.result->downloaded = {};
    for (auto& [e, error] : join.result->failed) {
      // A name that is not safe may hold anything: it is quoted.
      auto shown = is_safe_list_name(e.origin_name) ? e.origin_name : text::debug_quote(e.origin_name);
      log_and_report(kTarget, "文件 " + shown + " 下载失败: " + error.text);
      failures.emplace_back(e.origin_name, error);
    }
  }
}

// The game folder as the player knows it: its absolute path.
std::string folder_as_shown(const std::string& game_dir) {
  std::error_code ec;
  auto absolute = fs::absolute(game_dir, ec);
  return (ec ? fs::path(game_dir) : absolute).lexically_normal().string();
}

void save_list(const std::string& game_dir, const std::vector<FileInfo>& files) {
  auto saved = save_list_file(game_dir, files);
  if (!saved) {
    log_and_report(kTarget, "保存文件清单失败: " + saved.error().text);
  } else {
    log::debug(kTarget, "文件清单已保存");
  }
}

}  // namespace

rt::Task<StepEnd> run_update_downloader() {
  AppUpdateInfo info = *UPDATE_INFO.lock();
  if (info.update_state == 0) {
    (void)co_await check_game_update();   // a failure is logged and sent to the page there
    co_return StepEnd::Checked;
  }
  if (!info.update_requested) co_return StepEnd::Idle;

  auto game_dir = (fs::path(info.games_dir) / info.game).string();
  std::error_code ec;
  if (fs::exists(game_dir, ec)) {
    log::debug(kTarget, "游戏文件已存在: {}", game_dir);
  } else {
    log::info(kTarget, "游戏目录不存在,开始下载: {}", info.game);
    fs::create_directories(game_dir, ec);
    if (ec) log_and_report(kTarget, "无法创建游戏目录: " + game_dir);
  }

  // The run's settings, as the start options put them in force.
  auto settings = std::make_shared<const DownloadSettings>(download_settings());

  // The whole list is compared: this comparison decides what is saved, so it
  // never ends early at the quick check.
  auto comparing = compare_file_lists(info.base_url, game_dir, settings->check, Comparison::Whole);
  auto comparison = co_await std::move(comparing);
  if (!comparison) {
    log::error(kTarget, "获取更新信息失败: {}", comparison.error().text);
    // The page asked for the download and waits for it: it is told that the
    // game file server's version or list could not be read.
    const auto kind = comparison.error().kind;
    emit_game_check_failed(failure_words(kind), failure_key(kind));
    co_return StepEnd::Failed;
  }
  auto kept = kept_entries(*comparison);
  if (comparison->to_fetch.empty()) {
    log::info(kTarget, "没有需要下载的文件 {}", kept.size());
    // Saved when it says more or other than the local list, so once, not
    // again by every later step.
    auto before = co_await local_list_before(game_dir);
    if (before != kept) save_list(game_dir, kept);
    co_return StepEnd::NothingToFetch;
  }

  // One run: its progress, its settings and its tasks. The version file comes
  // last, once every other file is in place, so that a version file that
  // names the new version always means a whole install.
  log::debug(kDownloadTarget, "开始下载文件...");
  auto progress = std::make_shared<DownloadProgress>(download_size(comparison->to_fetch));
  emit_download_run_start(*progress);
  auto locks = std::make_shared<PathLocks>();
  // The page pauses the run's transfers through its download state.
  PauseSource paused(DOWNLOAD_STATE.paused());
  // The whole remote list is not needed any more: what stays of it is kept
  // and the entries to fetch (a large game's list is held once, not twice).
  comparison->remote_files = {};
  auto before = co_await local_list_before(game_dir);
  auto keeper = ListKeeper::make(game_dir, std::move(kept), comparison->to_fetch, before);
  // The first save comes before any file is placed (see the keeper).
  auto first_save = co_await keeper->save_now();
  PlacedHook placed = [keeper](const FileInfo& e, const DownloadTarget& t) { keeper->placed(e, t.final_path); };
  std::vector<FileInfo> files, version_files;
  files.reserve(comparison->to_fetch.size());
  for (auto& e : comparison->to_fetch) (is_version_file(e) ? version_files : files).push_back(std::move(e));
  comparison->to_fetch = {};

  std::vector<FileInfo> downloaded;
  Failures failures;
  downloaded.reserve(files.size() + version_files.size());
  // A game folder that cannot be written stops the run at its first such
  // failure (no space, access refused), list.pd's own included.
  auto stop = std::make_shared<RunStop>();
  auto list_not_saved = [&](const Error& error) {
    failures.emplace_back("list.pd", Error{error.kind, "保存文件清单失败: " + error.text});
    if (stops_the_run(error.kind)) stop->stop(error);
  };
  if (!first_save && stops_the_run(first_save.error().kind)) list_not_saved(first_save.error());
  if (failures.empty()) {
    co_await run_groups(split_into_groups(std::move(files), settings->groups), game_dir, info.base_url, progress,
                        settings, locks, paused, placed, stop, downloaded, failures);
  }
  if (failures.empty() && !version_files.empty()) {
    // Everything the version file stands for is in place and its list on
    // disk first; without that list the version file is not placed.
    if (auto saved = co_await keeper->save_now(); !saved) list_not_saved(saved.error());
  }
  if (failures.empty() && !version_files.empty()) {
    co_await run_groups(split_into_groups(std::move(version_files), settings->groups), game_dir, info.base_url, progress,
                        settings, locks, paused, placed, stop, downloaded, failures);
  }

  if (failures.empty()) {
    log::debug(kDownloadTarget, "所有文件下载完成");
    progress->complete.store(true);
    emit_download_progress(*progress);
    log::info(kTarget, "所有文件下载完成");
    auto live = UPDATE_INFO.lock();
    live->update_requested = false;
    live->update_state = 0;
    emit_game_update_info(*live);
  } else {
    // The page reads the failure that matters most to the player, in the
    // player's words, naming the game folder where it cannot be written.
    std::vector<ErrorKind> kinds;
    for (const auto& failure : failures) kinds.push_back(failure.second.kind);
    const auto kind = first_failure(kinds);
    emit_download_errors(failures.size(), failure_key(kind),
                         download_failure_words(failures.size(), kind, folder_as_shown(game_dir)));
    log_and_report(kTarget, "下载文件失败: 部分文件下载失败，共 " + std::to_string(failures.size()) + " 个文件");
  }
  co_await keeper->save_last(std::move(downloaded));
  log::debug(kTarget, "文件清单已保存");
  co_return failures.empty() ? StepEnd::Downloaded : StepEnd::Failed;
}

}  // namespace launcher
