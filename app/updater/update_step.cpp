#include "app/updater/update_step.hpp"

#include "app/report.hpp"
#include "app/updater/check.hpp"
#include "app/updater/download_events.hpp"
#include "app/updater/download_rules.hpp"
#include "app/updater/downloader.hpp"
#include "app/updater/list_file.hpp"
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

void save_list(const std::string& game_dir, const std::vector<FileInfo>& files) {
  auto saved = save_list_file(game_dir, files);
  if (!saved) {
    log_and_report(kTarget, "保存文件清单失败: " + saved.error());
  } else {
    log::debug(kTarget, "文件清单已保存");
  }
}

}  // namespace

rt::Task<void> run_update_downloader() {
  AppUpdateInfo info = *UPDATE_INFO.lock();
  if (info.update_state == 0) {
    co_await check_game_update();
    co_return;
  }
  if (!info.update_requested) co_return;

  auto game_dir = (fs::path(info.games_dir) / info.game).string();
  std::error_code ec;
  if (fs::exists(game_dir, ec)) {
    log::debug(kTarget, "游戏文件已存在: {}", game_dir);
  } else {
    log::info(kTarget, "游戏目录不存在,开始下载: {}", info.game);
    fs::create_directories(game_dir, ec);
    if (ec) log_and_report(kTarget, "无法创建游戏目录: " + game_dir);
  }

  auto comparing = compare_file_lists(info.base_url, game_dir);
  auto comparison = co_await std::move(comparing);
  if (!comparison) {
    log::error(kTarget, "获取更新信息失败: {}", comparison.error());
    co_return;
  }
  auto to_save = kept_entries(*comparison);
  if (comparison->to_fetch.empty()) {
    log::info(kTarget, "没有需要下载的文件 {}", to_save.size());
    save_list(game_dir, to_save);
    co_return;
  }

  // One run: its progress, its client and its tasks.
  log::debug(kDownloadTarget, "开始下载文件...");
  auto progress = std::make_shared<DownloadProgress>(download_size(comparison->to_fetch));
  emit_download_progress(*progress);
  auto client = std::make_shared<const DownloadClient>();
  auto locks = std::make_shared<PathLocks>();

  std::vector<std::shared_ptr<GroupJoin>> joins;
  auto groups = split_into_groups(comparison->to_fetch);
  for (auto& group : groups) {
    auto join = std::make_shared<GroupJoin>();
    rt::spawn(run_group(join, download_group_task(game_dir, info.base_url, std::move(group), progress, client, locks)));
    joins.push_back(std::move(join));
  }

  // Joined from the last spawned to the first.
  std::vector<std::pair<std::string, std::string>> failures;
  for (auto it = joins.rbegin(); it != joins.rend(); ++it) {
    auto& join = **it;
    co_await join.done.wait();
    if (!join.result) {
      log_and_report(kTarget, "fail to download " + join.abnormal);
      failures.emplace_back("未知文件", "下载任务异常: " + join.abnormal);
      continue;
    }
    for (auto& e : join.result->downloaded) to_save.push_back(std::move(e));
    for (auto& [e, error] : join.result->failed) {
      // A name that is not safe may hold anything: it is quoted.
      auto shown = is_safe_list_name(e.origin_name) ? e.origin_name : text::debug_quote(e.origin_name);
      log_and_report(kTarget, "文件 " + shown + " 下载失败: " + error);
      failures.emplace_back(e.origin_name, error);
    }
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
    emit_download_errors(failures.size());
    log_and_report(kTarget, "下载文件失败: 部分文件下载失败，共 " + std::to_string(failures.size()) + " 个文件");
  }
  save_list(game_dir, to_save);
}

}  // namespace launcher
