// JSON forms of the account records: the replies of the account service, the
// compact record texts and the event payload objects (the schemas are in
// records_schema.hpp).
#pragma once

#include "app/login/records_schema.hpp"
#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// ---- the reader of the account service's replies ----------------------------
// The reply envelope of any payload with a schema (records_schema.hpp), read
// strictly: a new reply type needs nothing here.
template <class T>
Outcome<ApiResponse<T>> read_reply(std::string_view body) {
  return json::read<ApiResponse<T>>(body);
}
// The one payload read its own way: the SMS-code reply's data is a list of
// nulls or a text; either reads as present (a text as an empty list).
template <>
Outcome<ApiResponse<SmsCodeData>> read_reply<SmsCodeData>(std::string_view body);

// ---- compact record texts (keys in field order); "" when a record cannot be written
std::string to_json_text(const UserLoginData& record);
std::string to_json_text(const UserAuthData& record);
std::string to_json_text(const QrData& record);
std::string to_json_text(const QrDataStatus& record);

// ---- event payload objects (keys in byte order); null when a record cannot be represented
nlohmann::json to_event_object(const UserLoginData& record);
nlohmann::json to_event_object(const UserData& record);

}  // namespace launcher
