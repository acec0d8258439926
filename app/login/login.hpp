// Account sign-in, registration (closed), token sign-in and sign-out: the page
// commands on_click_login, on_click_register, on_auto_login and
// on_click_logout, with the requests they send.
#pragma once

#include "app/command_table.hpp"
#include "app/login/records.hpp"

#include <string>
#include <string_view>

namespace launcher {

// True unless the format is "m" (the password is then already the MD5 hex of
// the password the player typed once).
bool needs_password_hash(std::string_view format);

// The account sign-in request after its checks (a failed check is the
// envelope with code 400 and the check's translated text).
rt::Task<ApiResponse<UserLoginData>> request_account_login(std::string account, std::string password,
                                                           std::string format);

// The token sign-in request.
rt::Task<ApiResponse<UserLoginData>> request_token_refresh(std::string token);

// Forgets the signed-in and the remembered account and tells the page
// (clear_user_data); always "Logout successful". The game of a launch under
// way is stopped as soon as it is entered; running games go on.
rt::Task<std::string> logout_user();

rt::Task<Outcome<shell::Json>> on_click_login(CommandArgs args);      // account, password, format
rt::Task<Outcome<shell::Json>> on_click_register(CommandArgs args);   // account, password
rt::Task<Outcome<shell::Json>> on_auto_login(CommandArgs args);
rt::Task<Outcome<shell::Json>> on_click_logout(CommandArgs args);

}  // namespace launcher
