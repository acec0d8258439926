#include "app/program/main_task.hpp"

#include "app/context.hpp"
#include "app/login/events.hpp"
#include "app/login/storage.hpp"
#include "app/service.hpp"
#include "app/updater/check.hpp"
#include "app/updater/download_events.hpp"
#include "app/updater/state.hpp"
#include "app/updater/update_step.hpp"
#include "base/log.hpp"

#include <optional>

namespace launcher {
namespace {

constexpr char kServiceTarget[] = "launcher_lib::service";

enum class Cycle { Timer, Request, Nothing };

// Whichever comes first: the end of `period` or a message of the wake-up
// channel (yes: a download request; no: nothing to do).
rt::Task<Cycle> wait_for_cycle(rt::Receiver<bool>& wake_ups, std::chrono::milliseconds period) {
  auto as_cycle = [](bool yes) { return yes ? Cycle::Request : Cycle::Nothing; };
  if (auto waiting = wake_ups.try_recv()) co_return as_cycle(*waiting);
  std::optional<std::optional<bool>> received;
  auto receive = [](rt::Receiver<bool>& r, std::optional<std::optional<bool>>& out) -> rt::Task<void> {
    out = co_await r.recv();
  }(wake_ups, received);
  auto timer = rt::sleep_for(period);
  co_await rt::first_of(std::move(receive), std::move(timer));
  // A message taken as the timer ran out still counts.
  if (received && *received) co_return as_cycle(**received);
  if (received) {
    // A channel without a sender delivers nothing: the period is waited out.
    co_await rt::sleep_for(period);
  }
  co_return Cycle::Timer;
}

// The automatic retries are used up: the download request is withdrawn, so
// the timer steps do nothing until the player clicks again, and the page is
// told so (download_retries_stopped). A click that came
// meanwhile keeps it: its message is taken here (under the record's lock, as
// start_update_app sends it) and answered true, to run its step at once.
bool withdraw_download_request(rt::Receiver<bool>& wake_ups) {
  auto info = UPDATE_INFO.lock();
  if (auto waiting = wake_ups.try_recv(); waiting && *waiting) return true;
  info->update_requested = false;
  log::info("launcher_lib::updater", "下载多次失败, 等待玩家重试");
  // Under the record's lock, so that a click after it forgets it.
  emit_download_retries_stopped(DownloadRetries::kAutomaticRetries + 1);
  return false;
}

}  // namespace

std::chrono::milliseconds DownloadRetries::next_wait(std::chrono::milliseconds period) const {
  return backoff(period).wait(failed_).value_or(period);
}

bool DownloadRetries::step_ended(StepEnd end, bool clicked) {
  if (clicked) failed_ = 0;
  if (end != StepEnd::Failed) {
    failed_ = 0;
    return false;
  }
  if (++failed_ <= kAutomaticRetries) return false;
  failed_ = 0;
  return true;
}

rt::Task<void> run_main_task(MainTaskPeriods periods) {
  // 1. The application handle.
  while (!get_app_handle()) co_await rt::sleep_for(periods.handle_poll);

  // 2. The periodic patch query, and the first one (its result is dropped).
  rt::spawn(patch_service_task(periods.patch));
  (void)co_await fetch_patch_info();

  // 3.
  log::info(kServiceTarget, "客户端更新器初始化完成");
  co_await rt::sleep_for(std::chrono::milliseconds(100));

  // 4. The remembered sign-in. A sign-in that finished meanwhile stays.
  load_remembered_user();

  // 5. The player records to the page.
  log::info(kServiceTarget, "frontEnd准备完成,开始初始化登录器");
  if (auto app = get_app_handle()) {
    if (auto user = get_logged_in_user()) {
      emit_user_data(*app, *user);
    } else {
      log::info("launcher_lib::login::command", "User data is not available, cannot update user data");
    }
  }
  emit_login_user();

  // 6. Ready.
  log::info(kServiceTarget, "send_app_ready");
  APP_READY.store(true);
  if (auto app = get_app_handle()) (void)app->emit("send_app_ready", nullptr);

  // 7. The page has set itself up.
  while (!FRONTEND_STARTED.load()) co_await rt::sleep_for(periods.page_poll);

  // 8. The wake-up channel; a sender already in place keeps its place.
  auto [sender, wake_ups] = rt::make_channel<bool>();
  {
    auto trigger = UPDATE_TRIGGER.lock();
    if (!*trigger) *trigger = std::move(sender);
  }

  // 9. The first check (a failure is logged and sent to the page there).
  (void)co_await check_game_update();

  // 10. The update step every period (longer after failed downloads), or at
  // once for a download request.
  DownloadRetries retries;
  bool request_taken = false;   // a download request's message taken already
  for (;;) {
    auto cycle = Cycle::Request;
    if (!request_taken) cycle = co_await wait_for_cycle(wake_ups, retries.next_wait(periods.update));
    request_taken = false;
    if (cycle == Cycle::Nothing) continue;
    if (cycle == Cycle::Request) log::info("launcher_lib::updater", "收到立即更新");
    auto end = co_await run_update_downloader();
    if (retries.step_ended(end, cycle == Cycle::Request)) request_taken = withdraw_download_request(wake_ups);
  }
}

}  // namespace launcher
