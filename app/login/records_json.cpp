/*
 * Reads and writes the account records through their schemas; the SMS-code reply alone gets a
 * second reading, as a text, when the list form does not fit.
 */
#include "app/login/records_json.hpp"

namespace launcher {

template <>
Outcome<ApiResponse<SmsCodeData>> read_reply<SmsCodeData>(std::string_view body) {
  auto list = json::read<ApiResponse<SmsCodeData>>(body);
  if (list) return list;
  // The service may also send its data as a text, which says nothing more.
  auto text = json::read<ApiResponse<std::string>>(body);
  // When both readings fail, the error returned is that of the list form.
  if (!text) return list;
  ApiResponse<SmsCodeData> out;
  out.code = text->code;
  out.msg = std::move(text->msg);
  // The text is dropped and an empty list stands in for it, so callers that test for data see it
  // as present; without a text, data stays absent.
  if (text->data) out.data.emplace();
  return out;
}

std::string to_json_text(const UserLoginData& record) { return json::write(record).value_or(""); }
std::string to_json_text(const UserAuthData& record) { return json::write(record).value_or(""); }
std::string to_json_text(const QrData& record) { return json::write(record).value_or(""); }
std::string to_json_text(const QrDataStatus& record) { return json::write(record).value_or(""); }

nlohmann::json to_event_object(const UserLoginData& record) { return json::to_value(record); }
nlohmann::json to_event_object(const UserData& record) { return json::to_value(record); }

}  // namespace launcher
