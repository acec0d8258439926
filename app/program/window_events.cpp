#include "app/program/window_events.hpp"

#include "app/cache.hpp"
#include "app/context.hpp"
#include "app/launcher/running.hpp"
#include "app/report.hpp"
#include "app/window.hpp"

namespace launcher {
namespace {

constexpr const char kTarget[] = "launcher_lib::window";

void on_close_requested(shell::Window& window, shell::WindowEvent& event) {
  if (get_cached_setting("CloseAction") == 1) {
    // Hidden into the corner while the tray icon can bring it back; without
    // one minimised, so that the task bar can.
    hide_or_minimise_window(window);
    event.prevent_close();
    return;
  }

  std::size_t running = 0;
  {
    const LaunchState state = get_launch_state();
    running = running_game_count(state);
  }
  if (running > 0) {
    event.prevent_close();
    if (auto sent = window.emit("close_window_confirm", shell::Json(kCloseConfirmText)); !sent)
      log_and_report(kTarget, "无法发送关闭确认请求事件: " + sent.error().text);
    return;
  }

  // On the event-loop thread: stop the games at once (the result, a failure
  // included, is dropped), never waiting for the run time.
  (void)close_game_now();
  if (auto sent = window.emit("close_window", shell::Json("close")); !sent)
    log_and_report(kTarget, "无法发送关闭请求事件: " + sent.error().text);
}

// The page cannot be shown: the window shows its notice instead, whose
// buttons load the page again or end the launcher.
void on_page_given_up(shell::Window& window) {
  log_and_report(kTarget, "页面的网页进程多次结束，页面不再重新加载");
  shell::PageNotice notice{kPageNoticeTitle, kPageNoticeText, kPageNoticeReload, kPageNoticeQuit};
  if (running_game_count(get_launch_state()) > 0) notice.text += kPageNoticeGamesText;
  if (auto shown = window.show_page_notice(notice); !shown) log_and_report(kTarget, "无法显示页面提示: " + shown.error().text);
}

// The player chose to end the launcher on the page notice: the games stop and
// the launcher ends as after a confirmed close.
rt::Task<void> quit_from_notice() {
  auto ended = co_await close_after_confirmation();
  if (!ended) log_and_report(kTarget, "无法退出启动器: " + ended.error().text);
}

void on_focus_gained(shell::Window& window) {
  if (lock_window_state()->complete()) return;
  record_window_state(window);
}

}  // namespace

void on_main_window_event(shell::Window& window, shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::CloseRequested:
      on_close_requested(window, event);
      break;
    case shell::WindowEvent::Kind::Destroyed:
      (void)close_game_now();
      break;
    case shell::WindowEvent::Kind::Focused:
      if (event.focused) on_focus_gained(window);
      break;
    case shell::WindowEvent::Kind::PageEnded:
      // The shell loads the page again a few times; then the notice takes its place.
      if (!event.page_reloaded) on_page_given_up(window);
      break;
    case shell::WindowEvent::Kind::QuitRequested:
      rt::spawn(quit_from_notice());
      break;
    default:
      break;
  }
}

rt::Task<Outcome<shell::Json>> close_after_confirmation() {
  auto closed = co_await close_game();
  if (!closed) log_and_report(kTarget, "关闭游戏失败: " + closed.error().text);
  auto app = get_app_handle();
  if (!app || !app->valid()) co_return fail(ErrorKind::Other, "找不到应用句柄");
  app->exit(0);
  co_return shell::Json(nullptr);
}

void on_tray_icon_click(shell::TrayIcon&, const shell::TrayEvent& event) {
  using Event = shell::TrayEvent;
  if (event.kind != Event::Kind::Click || event.button != Event::Button::Left ||
      event.state != Event::ButtonState::Up)
    return;
  auto app = get_app_handle();
  if (!app) return;
  auto window = get_main_window(*app);
  if (!window) return;
  if (window_animating()) return;

  if (auto visible = window->is_visible(); visible && *visible) {
    rt::spawn(tray_hide_window_task(*window));
    return;
  }
  restore_window_animated(*window);
  (void)window->show();
  (void)window->set_focus();
}

void bring_back_main_window(shell::Window& window) {
  if (auto visible = window.is_visible(); visible && !*visible) {
    if (!window_animating()) restore_window_animated(window);
    (void)window.show();
  } else if (auto minimized = window.is_minimized(); minimized && *minimized) {
    (void)window.unminimize();
  }
  (void)window.set_focus();
}

}  // namespace launcher
