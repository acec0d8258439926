#include "app/launcher/watcher.hpp"

#include "app/context.hpp"
#include "app/launcher/game_state.hpp"
#include "app/report.hpp"
#include "app/window.hpp"
#include "base/log.hpp"

#include <optional>
#include <variant>

namespace launcher {
namespace {

constexpr std::string_view kTarget = "launcher_lib::launcher";

// What ended a wait of the watcher.
struct Ended {
  Outcome<platform::ExitStatus> status;
};

rt::Task<void> await_end(platform::DetachedProcess& child, std::optional<Ended>& out) {
  auto ended = child.wait();
  out.emplace(Ended{co_await std::move(ended)});
}

rt::Task<void> await_stop(rt::BroadcastReceiver<bool>& stop, std::optional<rt::BroadcastItem<bool>>& out) {
  auto next = stop.recv();
  out.emplace(co_await std::move(next));
}

// Ends the game and waits until it has ended; a failure is logged and reported.
rt::Task<void> terminate(platform::DetachedProcess& child) {
  if (auto ended = child.terminate(); !ended) {
    log_and_report(kTarget, "fail to kill game process " + ended.error().text);
    co_return;
  }
  auto gone = child.wait();
  (void)co_await std::move(gone);
}

// Waits for the game's end or a stop request that ends it.
rt::Task<void> wait_until_ended(platform::DetachedProcess& child, rt::BroadcastReceiver<bool>& stop) {
  for (;;) {
    std::optional<Ended> ended;
    std::optional<rt::BroadcastItem<bool>> message;
    co_await rt::first_of(await_end(child, ended), await_stop(stop, message));
    if (ended) {
      if (ended->status) {
        log::info(kTarget, "启动的进程退出状态 {}", ended->status->describe());
      } else {
        log::warn(kTarget, "启动进程异常退出 {}", ended->status.error().text);
      }
      co_return;
    }
    if (!message) continue;
    if (const bool* value = std::get_if<bool>(&*message)) {
      if (!*value) continue;   // false asks nothing
    } else if (const auto* lagged = std::get_if<rt::Lagged>(&*message)) {
      log::warn(kTarget, "游戏异常关闭 Lagged({})", lagged->skipped);
    } else {
      log::warn(kTarget, "游戏异常关闭 Closed");
    }
    co_await terminate(child);
    co_return;
  }
}

}  // namespace

rt::Task<void> watch_game_process(shell::AppHandle app, platform::DetachedProcess child, std::string name,
                                  LaunchTicket ticket) {
  const WatcherPresence presence;
  const std::uint32_t pid = child.pid();
  LaunchGame entry;
  entry.pid = pid;
  entry.name = name;
  auto stop = entry.stop.subscribe();
  {
    const LaunchState state = get_launch_state();
    state.games->write()->insert_or_assign(pid, std::move(entry));
  }
  const bool stopped_during_launch = ticket.release();
  emit_game_state(GameUpdateState{1, pid, name, get_launch_state()});

  if (stopped_during_launch) {
    // A stop or a close came while the game was being started: it applies to
    // this game too, as if it had come just after the game was entered.
    log::info(kTarget, "启动期间收到关闭请求，关闭刚启动的游戏, pid: {}", pid);
    const LaunchState state = get_launch_state();
    if (state.games->write()->erase(pid) > 0) emit_game_state(GameUpdateState{2, 0, "", state});
    co_await terminate(child);
  } else {
    co_await wait_until_ended(child, stop);
  }

  const LaunchState state = get_launch_state();
  state.games->write()->erase(pid);
  emit_game_state(GameUpdateState{2, pid, name, state});

  // The window comes back only when no game runs any more: after a restart
  // the new game keeps the place in front.
  if (running_game_count(get_launch_state()) > 0 || launch_in_progress()) co_return;
  if (auto window = get_main_window(app)) {
    restore_window_animated(*window);
    (void)window->show();
    (void)window->set_focus();
  }
}

}  // namespace launcher
