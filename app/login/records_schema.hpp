// The schemas of the account records for the strict JSON reader and writer:
// the account service's own records here, those that the application context
// keeps in app/account_records_schema.hpp.
#pragma once

#include "app/account_records_schema.hpp"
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
