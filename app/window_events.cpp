// Events of the main window and of the tray icon.
#include "app/lib.hpp"

namespace launcher {

void on_main_window_event(shell::Window&, shell::WindowEvent&) {
  // The close policy and the remembered geometry come with the window's handling.
}

void on_tray_icon_click(shell::TrayIcon&, const shell::TrayEvent&) {
  // Hiding into the screen corner and restoring come with the window's animations.
}

}  // namespace launcher
