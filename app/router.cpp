// The page's own commands.
#include "app/lib.hpp"

#include <array>

namespace launcher {
namespace {

constexpr std::array<std::string_view, 29> kCommands{
    "read_file_bytes", "log_message",      "file_exists",      "write_binary_file",  "write_text_file",
    "open_url",        "launch_app",       "kill_game_if_exist", "restart_game",     "on_click_login",
    "on_click_register", "on_click_auth",  "on_click_logout",  "on_click_qr",        "stop_qr_request",
    "on_mobile_login", "get_mobile_code",  "on_auto_login",    "cache_command",      "start_check_app",
    "get_update_info", "start_update_app", "set_download_state", "query_launcher_patch", "set_app_state",
    "is_app_ready",    "has_func_switch",  "set_launcher_title", "confirm_close_window"};

}  // namespace

bool invoke_handler(shell::Invoke& call) {
  for (auto name : kCommands) {
    if (call.command == name) {
      call.responder.reject("命令 " + call.command + " 暂不可用");
      return true;
    }
  }
  return false;
}

}  // namespace launcher
