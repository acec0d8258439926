#include "app/updater/update_step.hpp"

#include "app/updater/check.hpp"
#include "app/updater/state.hpp"
#include "base/log.hpp"

namespace launcher {

rt::Task<void> run_update_downloader() {
  AppUpdateInfo info = *UPDATE_INFO.lock();
  if (info.update_state == 0) {
    co_await check_game_update();
    co_return;
  }
  if (!info.update_requested) co_return;
  // The downloads themselves are not part of the launcher yet: the request
  // stays, so a later step takes it up.
  log::warn("launcher_lib::updater", "游戏文件下载暂不可用, 待下载文件 {} 个", info.pending_files.size());
}

}  // namespace launcher
