// The setup hook, what a sign-in and a sign-out do to the game launches, and
// the hand-over of a second start.
#include "app/context.hpp"
#include "app/launcher/pending.hpp"
#include "app/launcher/running.hpp"
#include "app/launcher/uri.hpp"
#include "app/program/lib.hpp"
#include "app/program/window_events.hpp"
#include "app/report.hpp"
#include "app/sign_in_hooks.hpp"
#include "app/window.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace launcher {

void connect_sign_in_hooks() {
  set_signed_in_hook(start_pending_launch);
  set_signed_out_hook(stop_launch_in_progress);
}

Outcome<void> app_setup(shell::App& app) {
  auto handle = app.handle();
  connect_sign_in_hooks();

  log::info("launcher_lib::report", "错误上报系统初始化");
  start_report_task();

  for (const auto& arg : shell::process_args()) {
    if (!arg.starts_with(kUriScheme)) continue;
    log::info("launcher_lib", "启动时检测到 URI: {}", text::escape_controls(arg));
    auto request = parse_launch_uri(arg);
    if (!request) continue;
    set_pending_launch_uris(pending_entries(*request));
    log::info("launcher_lib", "已保存启动参数，等待登录后启动");
  }

  auto icon = handle.default_window_icon();
  if (!icon) panic("the application has no default window icon");
  shell::TrayOptions tray;
  tray.icon = std::move(*icon);
  tray.menu_on_left_click = false;
  tray.on_event = on_tray_icon_click;
  auto built = handle.create_tray(std::move(tray));
  if (!built) return std::unexpected(built.error());
  set_tray_icon(*built);

  log::info("launcher_lib", "setup app");
  set_app_handle(handle);
  // The window's first size and position, recorded after 500 ms.
  if (auto window = get_main_window(handle)) rt::spawn(startup_window_task(*window));
  return {};
}

void on_second_instance(shell::AppHandle app, std::vector<std::string> args, std::string cwd) {
  std::string list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) list += ", ";
    list += text::debug_quote(args[i]);
  }
  list += "]";
  log::info("launcher_lib", "收到单实例启动请求，参数: {}, 工作目录: {}", list, text::debug_quote(cwd));

  bool launch = false;
  for (const auto& arg : args) {
    if (!arg.starts_with(kUriScheme)) continue;
    launch = true;
    log::info("launcher_lib", "检测到 URI 启动: {}", text::escape_controls(arg));
    if (auto window = get_main_window(app)) (void)window->emit("uri-launch", shell::Json(arg));
    rt::spawn(uri_launch_task(app, arg));
  }
  // A plain start of the launcher while it runs asks for its window: a hidden
  // or minimised one comes back with the focus (it may have no tray icon to
  // come back by).
  if (!launch) {
    if (auto window = get_main_window(app)) bring_back_main_window(*window);
  }
}

}  // namespace launcher
