// The account records that the application context keeps: the signed-in
// account, the remembered sign-in and the QR sign-in code. Their schemas for
// the JSON reader and writer are account_records_schema.hpp's; the account
// service's other records and their JSON forms are the account code's
// (app/login/records.hpp, app/login/records_json.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace launcher {

struct UserLoginData {
  std::string account;
  std::string alias;
  std::string is_cert;
  std::string type;
  std::string mobile;
  std::string bind_phone;
  std::string birth_date;
  std::int32_t is_adult = 0;
  std::int32_t online_time = 0;
  std::string token;
  std::int32_t age = 0;
  std::int32_t left_play_time = 0;
  std::int32_t new_game_user = 0;
  std::int32_t new_game_user_regtime = 0;
  std::int32_t is_bind_mobile = 0;
  bool operator==(const UserLoginData&) const = default;
};

struct UserData {
  std::string user_name;
  std::string user_token;
  std::string format;
  bool operator==(const UserData&) const = default;
};

struct QrData {
  std::string base64_qr;
  std::string code;
  bool operator==(const QrData&) const = default;
};

}  // namespace launcher
