/*
 * Verifies a player's real name and ID number with the account service and brings the result into
 * the signed-in record. The command first notes which account is asking, then sends the request
 * with that account's token under a deadline. Only a reply with code 200 and data goes further: it
 * is written to the shared context under its lock, if the same account and token are still there.
 * The page receives the service's answer whether or not the record was changed.
 */
#include "app/login/auth.hpp"

#include "app/context.hpp"
#include "app/login/command_log.hpp"
#include "app/login/events.hpp"
#include "app/login/records_json.hpp"
#include "app/login/request.hpp"
#include "app/login/timing.hpp"
#include "app/report.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

namespace launcher {

rt::Task<ApiResponse<UserAuthData>> request_real_name_auth(std::string token, std::string real_name,
                                                           std::string id_card) {
  if (real_name.empty() || id_card.empty()) co_return refused_request<UserAuthData>("idcard_empty");
  if (real_name.size() < 2 || real_name.size() > 20) co_return refused_request<UserAuthData>("auth.name_length");
  if (id_card.size() != 18) co_return refused_request<UserAuthData>("id_card_length");
  ParamList params{{"realname", std::move(real_name)}, {"idcard", std::move(id_card)}, {"token", std::move(token)}};
  auto request = signed_account_request<UserAuthData>("/NameV4/auth", std::move(params), LoginKind::Basic);
  co_return co_await std::move(request);
}

rt::Task<Outcome<shell::Json>> on_click_auth(CommandArgs args) {
  const std::string real_name = args.text(0);
  const std::string id_card = args.text(1);
  const auto start = CommandClock::now();
  log::info(kCommandTarget, "[AUTH] 实名认证请求开始 - realname: {}, idcard: {}", logged_name(real_name),
            text::escape_controls(mask_id_card(id_card)));

  // Kept across the wait below: its token goes into the request, and its account and token are
  // later compared with whoever is signed in by then.
  auto asking = get_logged_in_user();
  if (!asking) {
    log_and_report(kCommandTarget, "[AUTH] 实名认证失败：当前未登录");
    co_return fail(ErrorKind::Other, "当前未登录或注册,无法实名");
  }

  auto request = request_real_name_auth(asking->token, real_name, id_card);
  // An empty reply means that the deadline passed. A refused name or number comes back as an
  // ordinary envelope instead and ends at the code check below.
  auto reply = co_await rt::with_deadline(account_times().auth_deadline, std::move(request));
  if (!reply) {
    log_and_report(kCommandTarget, fmt::format("[AUTH] 实名认证请求超时！耗时: {}ms", elapsed_ms(start)));
    co_return fail(ErrorKind::Other, "实名认证请求超时，请检查网络连接后重试");
  }
  log::info(kCommandTarget, "[AUTH] 实名认证请求完成，耗时: {}ms, code: {}", elapsed_ms(start), reply->code);
  // Both conditions are needed, since a reply with code 200 may lack data and `*reply->data` is
  // read further down.
  if (reply->code != 200 || !reply->data) {
    log::error(kCommandTarget, "[AUTH] 实名认证失败 - code: {}, msg: {}, 耗时: {}ms", reply->code,
               logged_text(reply->msg), elapsed_ms(start));
    co_return fail(ErrorKind::Other, std::move(reply->msg));
  }

  log::info(kCommandTarget, "[AUTH] 实名认证成功 - realname: {}", logged_name(real_name));
  const UserAuthData& auth = *reply->data;
  std::string answer = to_json_text(auth);
  bool changed = false;
  {
    // The answer belongs to the account that asked: it changes the signed-in
    // record only while that account, with the same token, is still signed in.
    auto ctx = lock_app_context();
    auto& user = ctx->logged_in_user;
    // `user` is tested first because it is empty after a sign-out. If the same account signed in
    // again meanwhile and holds a new token, the second comparison fails and its record stays
    // untouched.
    if (user && user->account == asking->account && user->token == asking->token) {
      user->is_cert = auth.is_cert;
      user->birth_date = auth.birth_date;
      user->age = auth.age;
      user->is_adult = auth.is_adult;
      user->left_play_time = auth.left_play_time;
      changed = true;
    }
  }
  // `ctx` has gone out of scope here, so the lock is released before push_user_data reads the
  // record from the context again.
  if (changed) {
    push_user_data();
  } else {
    log::info(kCommandTarget, "[AUTH] 实名认证结果未应用：提交认证的账号已不是当前登录账号");
  }
  log::info(kCommandTarget, "[AUTH] 实名认证处理完成，总耗时: {}ms", elapsed_ms(start));
  co_return shell::Json(std::move(answer));
}

}  // namespace launcher
