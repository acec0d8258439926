/*
 * Carries out phone sign-in as two separate commands: one has a code sent to a number, the other
 * trades number and code for the account record. Both await a signed request under the sign-in
 * deadline and turn a timeout, a code other than 200 or missing data into a failed Outcome.
 * Nothing is kept here between the two, so the phone number is passed in again. Only a successful
 * sign-in stores anything.
 */
#include "app/login/mobile_login.hpp"

#include "app/login/command_log.hpp"
#include "app/login/events.hpp"
#include "app/login/records_json.hpp"
#include "app/login/request.hpp"
#include "app/login/storage.hpp"
#include "app/login/timing.hpp"
#include "app/report.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

namespace launcher {

rt::Task<ApiResponse<UserLoginData>> request_phone_login(std::string phone, std::string code) {
  auto request = signed_account_request<UserLoginData>(
      "/LoginV17/unified", {{"phone", std::move(phone)}, {"captcha", std::move(code)}}, LoginKind::Phone);
  co_return co_await std::move(request);
}

rt::Task<ApiResponse<SmsCodeData>> request_mobile_code(std::string phone) {
  // Basic adds just app_id and time, so the signed keys are, in order, app_id, phone, time, tpl.
  auto request = signed_account_request<SmsCodeData>("/Publics/captcha", {{"phone", std::move(phone)}, {"tpl", "login"}},
                                                     LoginKind::Basic);
  co_return co_await std::move(request);
}

rt::Task<Outcome<shell::Json>> on_mobile_login(CommandArgs args) {
  const std::string phone = args.text(0);
  const std::string code = args.text(1);
  const auto start = CommandClock::now();
  log::info(kCommandTarget, "[MOBILE_LOGIN] 手机登录请求开始 - phone: {}, code: ***", logged_phone(phone));

  // Passes copies, because phone is still needed for the log lines after the wait.
  auto request = request_phone_login(phone, code);
  auto reply = co_await rt::with_deadline(account_times().sign_in_deadline, std::move(request));
  // Empty only when the deadline ran out, which covers all attempts and the pauses between them. A
  // request that failed by itself arrives as an envelope with code -1 and is caught by the code
  // check below.
  if (!reply) {
    log_and_report(kCommandTarget, fmt::format("[MOBILE_LOGIN] 手机登录请求超时！耗时: {}ms, phone: {}",
                                               elapsed_ms(start), logged_phone(phone)));
    co_return fail(ErrorKind::Other, "手机登录请求超时，请检查网络连接后重试");
  }
  log::info(kCommandTarget, "[MOBILE_LOGIN] 手机登录请求完成，耗时: {}ms, code: {}", elapsed_ms(start), reply->code);
  if (reply->code != 200 || !reply->data) {
    log::error(kCommandTarget, "[MOBILE_LOGIN] 手机登录失败 - code: {}, msg: {}, 耗时: {}ms", reply->code,
               logged_text(reply->msg), elapsed_ms(start));
    co_return fail(ErrorKind::Other, std::move(reply->msg));
  }

  log::info(kCommandTarget, "[MOBILE_LOGIN] 手机登录成功 - phone: {}", logged_phone(phone));
  // Written before the record is moved away below, and before anything is stored: a record that
  // cannot be written fails the command and leaves the sign-in state as it was.
  auto answer = json::write(*reply->data);
  if (!answer) {
    log_and_report(kCommandTarget, "[MOBILE_LOGIN] 序列化登录数据失败: a text of the record is not valid UTF-8");
    co_return fail(ErrorKind::Other, "处理登录数据失败");
  }
  store_user_info(std::move(*reply->data));
  push_user_data();
  co_return shell::Json(std::move(*answer));
}

rt::Task<Outcome<shell::Json>> get_mobile_code(CommandArgs args) {
  const std::string phone = args.text(0);
  const auto start = CommandClock::now();
  log::info(kCommandTarget, "[MOBILE_CODE] 获取验证码请求开始 - phone: {}", logged_phone(phone));

  auto request = request_mobile_code(phone);
  auto reply = co_await rt::with_deadline(account_times().sign_in_deadline, std::move(request));
  if (!reply) {
    log_and_report(kCommandTarget, fmt::format("[MOBILE_CODE] 获取验证码请求超时！耗时: {}ms, phone: {}",
                                               elapsed_ms(start), logged_phone(phone)));
    co_return fail(ErrorKind::Other, "获取验证码请求超时，请检查网络连接后重试");
  }
  log::info(kCommandTarget, "[MOBILE_CODE] 获取验证码请求完成，耗时: {}ms, code: {}", elapsed_ms(start), reply->code);
  // Tests whether data is present, not what it holds: an empty list passes.
  if (reply->code != 200 || !reply->data) {
    log::error(kCommandTarget, "[MOBILE_CODE] 获取验证码失败 - phone: {}, msg: {}", logged_phone(phone),
               logged_text(reply->msg));
    co_return fail(ErrorKind::Other, std::move(reply->msg));
  }
  log::info(kCommandTarget, "[MOBILE_CODE] 获取验证码成功 - phone: {}", logged_phone(phone));
  // The reply's data can hold nothing but nulls, so there is nothing to hand on; success is told
  // by the Outcome itself.
  co_return shell::Json(std::string());
}

}  // namespace launcher
