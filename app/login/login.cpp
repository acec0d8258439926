/*
 * Signs an account in by password or by a cached token, and signs it out again. Both sign-ins
 * follow one path: send the request, require code 200 with data, store the record in the shared
 * state, push it to the page and return it as JSON text. The password sign-in also remembers the
 * account for later when the password was typed. Signing out clears the state first, then runs the
 * signed-out hook and tells the page.
 */
#include "app/login/login.hpp"

#include "app/cache.hpp"
#include "app/context.hpp"
#include "app/login/command_log.hpp"
#include "app/login/events.hpp"
#include "app/login/records_json.hpp"
#include "app/login/request.hpp"
#include "app/login/storage.hpp"
#include "app/login/timing.hpp"
#include "app/report.hpp"
#include "app/sign_in_hooks.hpp"
#include "app/translations.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

namespace launcher {
namespace {

using shell::Json;

}  // namespace

bool needs_password_hash(std::string_view format) { return format != "m"; }

rt::Task<ApiResponse<UserLoginData>> request_account_login(std::string account, std::string password,
                                                           std::string format) {
  if (account.empty() || password.empty()) co_return refused_request<UserLoginData>("empty_credentials");
  if (account.size() < 6 || account.size() > 18) co_return refused_request<UserLoginData>("username_length");
  const bool hash = needs_password_hash(format);
  // The length limits apply to a typed password only. With format "m" the password is already an
  // MD5 hex text of 32 characters, which the upper limit of 18 would refuse.
  if (hash && (password.size() < 6 || password.size() > 18)) co_return refused_request<UserLoginData>("password_length");
  ParamList params{{"account", std::move(account)}, {"password", hash ? md5_hex(password) : std::move(password)}};
  auto request = signed_account_request<UserLoginData>("/LoginV17/unified", std::move(params), LoginKind::User);
  co_return co_await std::move(request);
}

rt::Task<Outcome<shell::Json>> on_click_login(CommandArgs args) {
  // Kept as named strings because the account and the password are needed again after the wait,
  // for the log and for remembering the sign-in; the request receives copies.
  const std::string account = args.text(0);
  const std::string password = args.text(1);
  const std::string format = args.text(2);
  const auto start = CommandClock::now();
  log::info(kCommandTarget, "[LOGIN] 登录请求开始 - username: {}, format: {}", logged_name(account), logged_text(format));

  auto request = request_account_login(account, password, format);
  auto reply = co_await rt::with_deadline(account_times().sign_in_deadline, std::move(request));
  if (!reply) {
    log_and_report(kCommandTarget, fmt::format("[LOGIN] 登录请求超时！耗时: {}ms, username: {}", elapsed_ms(start),
                                               logged_name(account)));
    co_return fail(ErrorKind::Other, "登录请求超时，请检查网络连接后重试");
  }
  log::info(kCommandTarget, "[LOGIN] 登录请求完成，耗时: {}ms, code: {}", elapsed_ms(start), reply->code);
  if (reply->code != 200 || !reply->data) {
    log::error(kCommandTarget, "[LOGIN] 登录失败 - code: {}, msg: {}", reply->code, logged_text(reply->msg));
    // `msg` may be a translation key or finished text: a known key is translated, anything else
    // reaches the page unchanged.
    co_return fail(ErrorKind::Other, has_translation(reply->msg) ? translate(reply->msg) : reply->msg);
  }

  log::info(kCommandTarget, "[LOGIN] 登录成功 - user: {}", logged_name(account));
  // With format "m" this block is skipped, and the cached and remembered account stay as they
  // were.
  if (needs_password_hash(format)) {
    // The typed password is remembered as its digest for the next start; a
    // failed save neither stops nor changes the sign-in.
    std::string digest = md5_hex(password);
    (void)cache_set("user_name", account);
    (void)cache_set_encrypted("user_token", digest);
    // The stored format "m" marks the password as already hashed. Sent back with it, the digest
    // passes through request_account_login unchanged; with another format it would be hashed a
    // second time and no longer match. The record must be set before emit_login_user, which reads
    // it from the context.
    set_remembered_user(UserData{account, digest, "m"});
    emit_login_user();
  }
  // The order matters: the text is made before the record is moved away, and the record is stored
  // before push_user_data reads it from the context.
  std::string answer = to_json_text(*reply->data);
  store_user_info(std::move(*reply->data));
  push_user_data();
  co_return Json(std::move(answer));
}

// Sends no request: every call ends with the text that registration is closed.
rt::Task<Outcome<shell::Json>> on_click_register(CommandArgs args) {
  log::info(kCommandTarget, "Register button clicked with username: {}, password: ***", logged_name(args.text(0)));
  co_return fail(ErrorKind::Other, "注册已关闭");
}

rt::Task<ApiResponse<UserLoginData>> request_token_refresh(std::string token) {
  auto request = signed_account_request<UserLoginData>("/UserV24/refresh", {{"token", std::move(token)}},
                                                       LoginKind::Token);
  co_return co_await std::move(request);
}

// Signs in with the cached token alone, so the remembered account is neither read nor changed
// here.
rt::Task<Outcome<shell::Json>> on_auto_login(CommandArgs) {
  log::info(kCommandTarget, "auto_login");
  auto token = cache_get_decrypted("USER_INFO");
  // A missing token or one shorter than 6 bytes ends the command before any request is sent.
  if (!token || token->size() < 6) co_return fail(ErrorKind::Other, "token错误,无法自动登录");
  auto request = request_token_refresh(std::move(*token));
  auto reply = co_await std::move(request);
  if (reply.code != 200 || !reply.data) {
    log::error(kCommandTarget, "auto_login failed: {}", logged_text(reply.msg));
    co_return fail(ErrorKind::Other, std::move(reply.msg));
  }
  std::string answer = to_json_text(*reply.data);
  store_user_info(std::move(*reply.data));
  push_user_data();
  co_return Json(std::move(answer));
}

// The state is cleared before the hook and the event, so whatever they set off finds the account
// already gone. A missing app handle or a failed event is reported but does not undo the sign-out
// or change the returned text.
rt::Task<std::string> logout_user() {
  log::info(kCommandTarget, "Logout button clicked");
  clear_user_state();
  // The signed-out hook: a game being started for the player who signs out is
  // stopped once it is entered; games that ran already go on (the page asks
  // before it stops them).
  run_signed_out_hook();
  if (auto app = get_app_handle()) {
    auto sent = app->emit("clear_user_data", nullptr);
    if (!sent) log_and_report(kCommandTarget, "Failed to emit clear_user_data event " + sent.error().text);
  } else {
    log_and_report(kCommandTarget, "App handle is not available, cannot clear user data");
  }
  co_return std::string("Logout successful");
}

// logout_user yields plain text and has no failure result, so this command answers with success
// each time.
rt::Task<Outcome<shell::Json>> on_click_logout(CommandArgs) {
  auto logout = logout_user();
  std::string text = co_await std::move(logout);
  co_return Json(std::move(text));
}

}  // namespace launcher
