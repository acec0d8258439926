#include "app/updater/commands.hpp"

#include "app/feature_switches.hpp"
#include "app/service.hpp"
#include "app/updater/check.hpp"
#include "app/updater/state.hpp"
#include "app/updater/update_records.hpp"

namespace launcher {
namespace {

using shell::Json;

// Answers the record's JSON text after a patch query and a check, or rejects
// with the text of the check's failure.
rt::Task<Outcome<shell::Json>> start_check_app_row(CommandArgs) {
  auto checked = co_await start_check_app();
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return Json(std::move(*checked));
}

// Null, or the rejection "检查版本信息错误".
rt::Task<Outcome<shell::Json>> query_launcher_patch_row(CommandArgs) {
  auto result = co_await query_launcher_patch();
  if (!result) co_return std::unexpected(result.error());
  co_return Json(nullptr);
}

Outcome<shell::Json> get_update_info_row(const CommandArgs&) { return Json(get_update_info()); }

// The game's name is required, its value unused.
Outcome<shell::Json> start_update_app_row(const CommandArgs&) {
  start_update_app();
  return Json(nullptr);
}

Outcome<shell::Json> set_download_state_row(const CommandArgs& a) {
  set_download_state(a.integer(0));
  return Json(nullptr);
}

Outcome<shell::Json> set_app_state_row(const CommandArgs& a) {
  set_app_state(a.integer(0));
  return Json(nullptr);
}

Outcome<shell::Json> is_app_ready_row(const CommandArgs&) { return Json(is_app_ready()); }

// Answered under the records' lock, in its place among the update events.
void get_update_records_row(const CommandArgs&, const shell::Responder& responder) { answer_update_records(responder); }

Outcome<shell::Json> has_func_switch_row(const CommandArgs& a) { return Json(has_func_switch(a.text(0))); }

}  // namespace

std::vector<CommandRow> updater_command_rows() {
  return {
      task("start_check_app", {}, start_check_app_row),
      at_once("get_update_info", {}, get_update_info_row),
      at_once("start_update_app", {{"game"}}, start_update_app_row),
      at_once("set_download_state", {{"state", ArgKind::Int}}, set_download_state_row),
      task("query_launcher_patch", {}, query_launcher_patch_row),
      at_once("set_app_state", {{"state", ArgKind::Int}}, set_app_state_row),
      at_once("is_app_ready", {}, is_app_ready_row),
      at_once("has_func_switch", {{"switchName"}}, has_func_switch_row),
      // What the update events would send now, for a page loaded again.
      at_once_answering("get_update_records", {}, get_update_records_row),
  };
}

}  // namespace launcher
