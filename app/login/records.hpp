// The account records: the signed-in account, the remembered sign-in and the
// QR sign-in code (kept by the application context: app/account_records.hpp),
// the real-name reply, the QR sign-in status and the reply envelope. Their
// strict JSON readers and their writers are records_json.hpp's.
#pragma once

#include "app/account_records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace launcher {

struct UserAuthData {
  std::string is_cert;
  std::string birth_date;
  std::int32_t left_play_time = 0;
  std::int32_t age = 0;
  std::int32_t is_adult = 0;
  bool operator==(const UserAuthData&) const = default;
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
