#include "app/login/commands.hpp"

namespace launcher {

std::vector<CommandRow> sign_in_command_rows() {
  // The account client comes with its own part of the launcher; until then
  // each command reads its arguments and answers that it is not available.
  return {
      task("on_click_login", {{"account"}, {"password"}, {"format"}}, not_available),
      task("on_click_register", {{"account"}, {"password"}}, not_available),
      task("on_click_auth", {{"realName"}, {"idCard"}}, not_available),
      task("on_click_logout", {}, not_available),
      task("on_click_qr", {}, not_available),
      task("stop_qr_request", {}, not_available),
      task("on_mobile_login", {{"phone"}, {"code"}}, not_available),
      task("get_mobile_code", {{"phone"}}, not_available),
      task("on_auto_login", {}, not_available),
  };
}

}  // namespace launcher
