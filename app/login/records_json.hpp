// JSON forms of the account records: the replies of the account service, the
// compact record texts and the event payload objects (the schemas are in
// records_schema.hpp).
#pragma once

#include "app/login/records_schema.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// ---- readers of the account service's replies ------------------------------
std::expected<ApiResponse<UserLoginData>, std::string> read_login_reply(std::string_view body);
std::expected<ApiResponse<UserAuthData>, std::string> read_auth_reply(std::string_view body);
std::expected<ApiResponse<QrData>, std::string> read_qr_reply(std::string_view body);
std::expected<ApiResponse<QrDataStatus>, std::string> read_qr_status_reply(std::string_view body);
// The SMS-code reply's data is a list of nulls or a text; either reads as
// present (a text as an empty list).
std::expected<ApiResponse<SmsCodeData>, std::string> read_sms_code_reply(std::string_view body);

// ---- compact record texts (keys in field order); "" when a record cannot be written
std::string to_json_text(const UserLoginData& record);
std::string to_json_text(const UserAuthData& record);
std::string to_json_text(const QrData& record);
std::string to_json_text(const QrDataStatus& record);

// ---- event payload objects (keys in byte order); null when a record cannot be represented
nlohmann::json to_event_object(const UserLoginData& record);
nlohmann::json to_event_object(const UserData& record);

}  // namespace launcher
