// The schemas of the account records for the strict JSON reader and writer.
#pragma once

#include "app/login/records.hpp"
#include "base/json_reader.hpp"

#include <cstddef>
#include <string_view>
#include <tuple>
#include <vector>

namespace launcher {

// The payload of the SMS-code reply: a list whose elements are all null.
using SmsCodeData = std::vector<std::nullptr_t>;

}  // namespace launcher

namespace launcher::json {

template <>
struct Schema<UserLoginData> {
  static constexpr std::string_view name = "UserLoginData";
  static auto fields() {
    using R = UserLoginData;
    return std::tuple{required("account", &R::account),
                      field("alias", &R::alias),
                      field("is_cert", &R::is_cert),
                      field("type", &R::type),
                      field("mobile", &R::mobile),
                      field("bind_phone", &R::bind_phone),
                      field("birth_date", &R::birth_date),
                      field("is_adult", &R::is_adult),
                      field("online_time", &R::online_time),
                      field("token", &R::token),
                      field("age", &R::age),
                      field("left_play_time", &R::left_play_time),
                      field("new_game_user", &R::new_game_user),
                      field("new_game_user_regtime", &R::new_game_user_regtime),
                      field("is_bind_mobile", &R::is_bind_mobile)};
  }
};

template <>
struct Schema<UserData> {
  static constexpr std::string_view name = "UserData";
  static auto fields() {
    using R = UserData;
    return std::tuple{field("user_name", &R::user_name), field("user_token", &R::user_token),
                      field("format", &R::format)};
  }
};

template <>
struct Schema<UserAuthData> {
  static constexpr std::string_view name = "UserAuthData";
  static auto fields() {
    using R = UserAuthData;
    return std::tuple{field("is_cert", &R::is_cert), field("birth_date", &R::birth_date),
                      field("left_play_time", &R::left_play_time), field("age", &R::age),
                      field("is_adult", &R::is_adult)};
  }
};

template <>
struct Schema<QrData> {
  static constexpr std::string_view name = "QrData";
  static auto fields() {
    return std::tuple{required("base64_qr", &QrData::base64_qr), required("code", &QrData::code)};
  }
};

template <>
struct Schema<QrDataStatus> {
  static constexpr std::string_view name = "QrDataStatus";
  static auto fields() {
    return std::tuple{field("status", &QrDataStatus::status), field("user_info", &QrDataStatus::user_info)};
  }
};

template <class T>
struct Schema<ApiResponse<T>> {
  static constexpr std::string_view name = "ApiResponse";
  static auto fields() {
    using R = ApiResponse<T>;
    return std::tuple{field("code", &R::code), field("msg", &R::msg), field("data", &R::data)};
  }
};

}  // namespace launcher::json
