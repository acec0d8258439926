// The router of the page's own commands (the plug-ins' commands, "plugin:...",
// go to the plug-ins). Register `invoke_handler` with the shell builder.
#pragma once

#include "shell/shell.hpp"

#include <array>
#include <string_view>

namespace launcher {

// The page's 29 commands in the order the router tests them.
inline constexpr std::array<std::string_view, 29> kPageCommands{
    "read_file_bytes",   "log_message",     "file_exists",        "write_binary_file", "write_text_file",
    "open_url",          "launch_app",      "kill_game_if_exist", "restart_game",      "on_click_login",
    "on_click_register", "on_click_auth",   "on_click_logout",    "on_click_qr",       "stop_qr_request",
    "on_mobile_login",   "get_mobile_code", "on_auto_login",      "cache_command",     "start_check_app",
    "get_update_info",   "start_update_app", "set_download_state", "query_launcher_patch", "set_app_state",
    "is_app_ready",      "has_func_switch", "set_launcher_title", "confirm_close_window"};

// Finds the command by its exact name. A command answered at once has its
// arguments read and its answer sent before this returns; a task command moves
// the whole call into a task on the run time, which reads the arguments and
// answers. Answers true for the 29 names and false (the call untouched and
// unanswered) for any other.
bool invoke_handler(shell::Invoke& call);

// The rejection of a command whose work is not part of the launcher yet.
std::string not_available_text(std::string_view command);

}  // namespace launcher
