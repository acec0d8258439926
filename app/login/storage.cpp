#include "app/login/storage.hpp"

#include "app/cache.hpp"
#include "app/context.hpp"
#include "app/sign_in_hooks.hpp"
#include "base/log.hpp"
#include "base/mask.hpp"
#include "base/working_dir.hpp"

namespace launcher {
namespace {
constexpr const char kTarget[] = "launcher_lib::context";
}  // namespace

void store_user_info(UserLoginData user) {
  (void)cache_set_encrypted("USER_INFO", user.token);  // a failed save does not undo the sign-in
  set_logged_in_user(std::move(user));
  run_signed_in_hook();
}

void load_remembered_user() {
  log::info(kTarget, "初始化应用上下文");
  // The context is locked first and held while the settings are read (the
  // lock order: the context, then the settings cache).
  auto guard = lock_app_context();
  log::info(kTarget, "当前工作目录: {}", working_dir());
  if (auto name = cache_get("user_name")) {
    std::string token = cache_get_decrypted("user_token").value_or("");
    log::info(kTarget, "已加载用户数据: {}", mask_sensitive(*name));
    guard->remembered_user = UserData{std::move(*name), std::move(token), "m"};
  } else {
    log::info(kTarget, "未找到用户数据");
    guard->remembered_user.reset();
  }
  // The signed-in account is left as it is: a sign-in that finished before
  // the main task got here stays.
}

}  // namespace launcher
