// Phone sign-in with an SMS code: the page commands get_mobile_code (ask the
// account service to send a code) and on_mobile_login, with their requests.
#pragma once

#include "app/command_table.hpp"
#include "app/login/records.hpp"
#include "app/login/records_schema.hpp"

#include <string>

namespace launcher {

rt::Task<ApiResponse<UserLoginData>> request_phone_login(std::string phone, std::string code);
rt::Task<ApiResponse<SmsCodeData>> request_mobile_code(std::string phone);

rt::Task<Outcome<shell::Json>> on_mobile_login(CommandArgs args);   // phone, code
rt::Task<Outcome<shell::Json>> get_mobile_code(CommandArgs args);   // phone

}  // namespace launcher
