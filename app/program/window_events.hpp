// Events of the main window (the close policy, stopping the games, the
// remembered geometry), the page's confirmation of a close, and the tray
// icon's clicks.
#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"

#include <string>

namespace launcher {

inline constexpr const char kCloseConfirmText[] =
    "游戏正在运行中，确定要关闭启动器吗？关闭启动器会同时关闭游戏。";

// What the window shows when the shell no longer loads the page again: its
// buttons load the page again, or end the launcher.
inline constexpr const char kPageNoticeTitle[] = "页面无法显示";
inline constexpr const char kPageNoticeText[] = "启动器的页面多次意外结束，已不再自动重新加载。";
inline constexpr const char kPageNoticeGamesText[] = "退出启动器会同时关闭正在运行的游戏。";
inline constexpr const char kPageNoticeReload[] = "重新加载页面";
inline constexpr const char kPageNoticeQuit[] = "退出启动器";

// The shell's handler of every event of the main window (event-loop thread):
// the close policy ("CloseAction" 1 hides into the corner while the tray icon
// is shown to bring the window back, and minimises without one; a running game asks
// the page through close_window_confirm; otherwise the games are stopped,
// close_window is sent and the window closes), stopping the games when the
// window is destroyed, remembering the geometry on focus while the record
// is incomplete, the page notice once the shell no longer loads the page
// again (logged and reported; a running game is named in its text), and the
// notice's end button, which ends the launcher as a confirmed close does.
void on_main_window_event(shell::Window& window, shell::WindowEvent& event);

// The page's confirmation of a close while games run: stops the games, then
// ends the launcher with exit code 0 and answers null, or answers "找不到应用句柄"
// when the application handle is not stored yet. The router's
// confirm_close_window row runs it.
rt::Task<Outcome<shell::Json>> close_after_confirmation();

// The tray icon's handler (event-loop thread): a left click (button released)
// hides a visible window into the corner and brings back a hidden one; it does
// nothing while an animation runs.
void on_tray_icon_click(shell::TrayIcon& icon, const shell::TrayEvent& event);

// Brings the main window back and gives it the focus: a hidden one grows back
// from the corner and shows, a minimised one is restored (event-loop thread).
void bring_back_main_window(shell::Window& window);

}  // namespace launcher
