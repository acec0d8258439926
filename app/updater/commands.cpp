#include "app/updater/commands.hpp"

#include "app/updater/state.hpp"
#include "app/updater/switches.hpp"

namespace launcher {
namespace {

using shell::Json;

CommandAnswer get_update_info_row(const CommandArgs&) { return Json(get_update_info()); }

// The game's name is required, its value unused.
CommandAnswer start_update_app_row(const CommandArgs&) {
  start_update_app();
  return Json(nullptr);
}

CommandAnswer set_download_state_row(const CommandArgs& a) {
  set_download_state(a.integer(0));
  return Json(nullptr);
}

CommandAnswer set_app_state_row(const CommandArgs& a) {
  set_app_state(a.integer(0));
  return Json(nullptr);
}

CommandAnswer is_app_ready_row(const CommandArgs&) { return Json(is_app_ready()); }

CommandAnswer has_func_switch_row(const CommandArgs& a) { return Json(has_func_switch(a.text(0))); }

}  // namespace

std::vector<CommandRow> updater_command_rows() {
  // The update check and the patch query come with the game files updater.
  return {
      task("start_check_app", {}, not_available),
      at_once("get_update_info", {}, get_update_info_row),
      at_once("start_update_app", {{"game"}}, start_update_app_row),
      at_once("set_download_state", {{"state", ArgKind::Int}}, set_download_state_row),
      task("query_launcher_patch", {}, not_available),
      at_once("set_app_state", {{"state", ArgKind::Int}}, set_app_state_row),
      at_once("is_app_ready", {}, is_app_ready_row),
      at_once("has_func_switch", {{"switchName"}}, has_func_switch_row),
  };
}

}  // namespace launcher
