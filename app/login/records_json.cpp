#include "app/login/records_json.hpp"

namespace launcher {

std::expected<ApiResponse<UserLoginData>, std::string> read_login_reply(std::string_view body) {
  return json::read<ApiResponse<UserLoginData>>(body);
}
std::expected<ApiResponse<UserAuthData>, std::string> read_auth_reply(std::string_view body) {
  return json::read<ApiResponse<UserAuthData>>(body);
}
std::expected<ApiResponse<QrData>, std::string> read_qr_reply(std::string_view body) {
  return json::read<ApiResponse<QrData>>(body);
}
std::expected<ApiResponse<QrDataStatus>, std::string> read_qr_status_reply(std::string_view body) {
  return json::read<ApiResponse<QrDataStatus>>(body);
}
std::expected<ApiResponse<SmsCodeData>, std::string> read_sms_code_reply(std::string_view body) {
  auto list = json::read<ApiResponse<SmsCodeData>>(body);
  if (list) return list;
  // The service may also send its data as a text, which says nothing more.
  auto text = json::read<ApiResponse<std::string>>(body);
  if (!text) return list;
  ApiResponse<SmsCodeData> out;
  out.code = text->code;
  out.msg = std::move(text->msg);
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
