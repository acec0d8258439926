// Real-name verification of the signed-in account: the page command
// on_click_auth and its request. A verified answer changes the signed-in
// record only while the account that asked is still the one signed in.
#pragma once

#include "app/command_table.hpp"
#include "app/login/records.hpp"

#include <string>

namespace launcher {

// The request after its checks on the name and the number (a refused input is
// the envelope with code 400 and the check's translated text).
rt::Task<ApiResponse<UserAuthData>> request_real_name_auth(std::string token, std::string real_name,
                                                           std::string id_card);

rt::Task<Outcome<shell::Json>> on_click_auth(CommandArgs args);   // realName, idCard

}  // namespace launcher
