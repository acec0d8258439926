// The account records: the signed-in account, the remembered sign-in, the
// real-name reply, the reply envelope and the QR sign-in records. Their strict
// JSON readers and their writers live in records.cpp.
#pragma once

#include <cstdint>
#include <optional>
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

struct UserAuthData {
  std::string is_cert;
  std::string birth_date;
  std::int32_t left_play_time = 0;
  std::int32_t age = 0;
  std::int32_t is_adult = 0;
  bool operator==(const UserAuthData&) const = default;
};

struct QrData {
  std::string base64_qr;
  std::string code;
  bool operator==(const QrData&) const = default;
};

struct QrDataStatus {
  std::int32_t status = 0;
  std::optional<UserLoginData> user_info;
  bool operator==(const QrDataStatus&) const = default;
};

template <class T>
struct ApiResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<T> data;
};

}  // namespace launcher
