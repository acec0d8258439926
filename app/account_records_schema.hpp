// The schemas of the account records that the application context keeps
// (account_records.hpp), for the strict JSON reader and writer. The account
// service's other records and their schemas are the account code's
// (app/login/records.hpp, app/login/records_schema.hpp).
#pragma once

#include "app/account_records.hpp"
#include "base/json_reader.hpp"

#include <string_view>
#include <tuple>

namespace launcher::json {

// Pairs each JSON member name with a record field through a pointer to member. A field added to
// the record stays out of the JSON until it has an entry here, and its key text may differ from
// the field's name.
template <>
struct Schema<UserLoginData> {
  static constexpr std::string_view name = "UserLoginData";
  static auto fields() {
    using R = UserLoginData;
    // Only the account is marked required; the other fourteen are plain fields, which keep the
    // record's defaults (empty text or 0) as long as nothing assigns them.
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

// The same pairing for the remembered sign-in, with no member marked required.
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
struct Schema<QrData> {
  static constexpr std::string_view name = "QrData";
  static auto fields() {
    // Both members are marked required, so neither counts as optional in a QR record.
    return std::tuple{required("base64_qr", &QrData::base64_qr), required("code", &QrData::code)};
  }
};

}  // namespace launcher::json
