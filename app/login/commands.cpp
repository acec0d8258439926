/*
 * Ties the command names the page calls to the functions that carry them out.
 */
#include "app/login/commands.hpp"

#include "app/login/auth.hpp"
#include "app/login/events.hpp"
#include "app/login/login.hpp"
#include "app/login/mobile_login.hpp"
#include "app/login/qr_login.hpp"

namespace launcher {

std::vector<CommandRow> sign_in_command_rows() {
  // Argument names stand in the order the handlers read them by position: on_click_login takes
  // text(0) as account, text(1) as password and text(2) as format, so reordering a list here
  // changes what its handler receives. The last row returns its value directly instead of a task.
  return {
      task("on_click_login", {{"account"}, {"password"}, {"format"}}, on_click_login),
      task("on_click_register", {{"account"}, {"password"}}, on_click_register),
      task("on_click_auth", {{"realName"}, {"idCard"}}, on_click_auth),
      task("on_click_logout", {}, on_click_logout),
      task("on_click_qr", {}, on_click_qr),
      task("stop_qr_request", {}, stop_qr_request),
      task("on_mobile_login", {{"phone"}, {"code"}}, on_mobile_login),
      task("get_mobile_code", {{"phone"}}, get_mobile_code),
      task("on_auto_login", {}, on_auto_login),
      // The remembered and the signed-in account, as their events last told them.
      at_once("get_user_records", {}, [](const CommandArgs&) -> Outcome<shell::Json> { return user_records(); }),
  };
}

}  // namespace launcher
