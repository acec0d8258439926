#include "app/context.hpp"

#include "app/cache.hpp"
#include "app/launcher/game_state.hpp"
#include "app/launcher/launch.hpp"
#include "app/launcher/uri.hpp"
#include "app/log.hpp"
#include "app/mask.hpp"
#include "app/report.hpp"
#include "app/text.hpp"

#include <chrono>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

namespace launcher {
namespace {

Guarded<AppContext>& context() {
  static Guarded<AppContext>* ctx = [] {
    AppContext c;
    c.default_game_name = "brenthaven";
    c.games_dir = working_dir() + "/Games/";
    return new Guarded<AppContext>(std::move(c));
  }();
  return *ctx;
}

}  // namespace

std::string working_dir() {
  static const std::string dir = [] {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return std::string();
    auto s = p.string();
    return text::valid_utf8(s) ? s : std::string();
  }();
  return dir;
}

Guarded<AppContext>::Guard lock_app_context() { return context().lock(); }

AppContext snapshot_app_context() { return *context().lock(); }

std::optional<shell::AppHandle> get_app_handle() { return context().lock()->app_handle; }

void set_app_handle(shell::AppHandle handle) { context().lock()->app_handle = std::move(handle); }

LaunchState get_launch_state() { return context().lock()->launch_state; }

std::size_t running_game_count(const LaunchState& state) { return state.games->read()->size(); }

std::optional<UserLoginData> get_logged_in_user() {
  bool poisoned = false;
  auto guard = context().lock_ignoring_poison(&poisoned);
  if (poisoned) {
    std::string message = fmt::format("获取应用上下文锁失败: {}", kPoisonErrorText);
    log_and_report("launcher_lib::context", message);
  }
  return guard->logged_in_user;
}

std::optional<QrPollHandle> qr_poll_sender() { return context().lock()->qr_poll; }

void set_qr_poll_state(std::optional<QrPollHandle> handle) { context().lock()->qr_poll = std::move(handle); }

void set_pending_launch_uris(std::vector<std::string> uris) {
  context().lock()->pending_launch_uris = std::move(uris);
}

std::vector<std::string> take_pending_launch_uris() {
  auto guard = context().lock();
  return std::exchange(guard->pending_launch_uris, {});
}

void set_remembered_user(UserData user) { context().lock()->remembered_user = std::move(user); }

std::optional<UserData> get_remembered_user() { return context().lock()->remembered_user; }

void set_real_name_fields(std::string is_cert, std::string birth_date, std::int32_t left_play_time, std::int32_t age,
                          std::int32_t is_adult) {
  auto guard = context().lock();
  if (!guard->logged_in_user) return;
  auto& u = *guard->logged_in_user;
  u.is_cert = std::move(is_cert);
  u.birth_date = std::move(birth_date);
  u.left_play_time = left_play_time;
  u.age = age;
  u.is_adult = is_adult;
}

void clear_user_state() {
  auto guard = context().lock();
  guard->logged_in_user.reset();
  guard->remembered_user.reset();
}

}  // namespace launcher

// ---- signed-in user, pending launches and running games -------------------

namespace launcher {
namespace {

constexpr const char kTarget[] = "launcher_lib::context";
constexpr std::string_view kGameIdPrefix = "game_id=";

}  // namespace

void store_user_info(UserLoginData user) {
  (void)cache_set_encrypted("USER_INFO", user.token);  // a failed save does not undo the sign-in
  context().lock()->logged_in_user = std::move(user);
  auto entries = take_pending_launch_uris();
  if (entries.empty()) return;
  auto app = get_app_handle();
  if (!app) return;
  auto window = app->get_window("main");
  if (!window) return;
  rt::spawn(process_pending_launch_uri(std::move(*window), std::move(entries)));
}

void load_remembered_user() {
  log::info(kTarget, "初始化应用上下文");
  // The context is locked first and held while the settings are read (the
  // lock order: the context, then the settings cache).
  auto guard = context().lock();
  log::info(kTarget, "当前工作目录: {}", working_dir());
  if (auto name = cache_get("user_name")) {
    std::string token = cache_get_decrypted("user_token").value_or("");
    log::info(kTarget, "已加载用户数据: {}", mask_sensitive(*name));
    guard->remembered_user = UserData{std::move(*name), std::move(token), "m"};
  } else {
    log::info(kTarget, "未找到用户数据");
    guard->remembered_user.reset();
  }
  guard->logged_in_user.reset();
}

PendingLaunch plan_pending_launch(const std::vector<std::string>& entries) {
  PendingLaunch plan;
  for (const auto& entry : entries) {
    if (std::string_view(entry).starts_with(kGameIdPrefix)) {
      if (auto id = parse_game_id(std::string_view(entry).substr(kGameIdPrefix.size()))) plan.game_id = id;
    } else {
      plan.ext_args.push_back(entry);
    }
  }
  if (!plan.game_id) plan.ext_args = entries;
  return plan;
}

rt::Task<void> process_pending_launch_uri(shell::Window window, std::vector<std::string> entries) {
  co_await rt::sleep_for(std::chrono::milliseconds(10));
  auto plan = plan_pending_launch(entries);
  auto main = window.app_handle().get_window("main");
  if (!main) co_return;
  // (Two statements: the compiler mishandles co_await inside a conditional expression.)
  std::expected<std::string, std::string> result;
  if (plan.game_id) {
    result = co_await launch_game_by_id(*main, *plan.game_id, std::move(plan.ext_args));
  } else {
    result = co_await launch_default_game(*main, std::move(plan.ext_args));
  }
  if (!result) log::error(kTarget, "处理待启动的 URI 参数失败: {}", result.error());
}

rt::Task<std::expected<std::string, std::string>> launch_default_game(shell::Window window,
                                                                        std::vector<std::string> ext_args) {
  auto name = snapshot_app_context().default_game_name;
  co_return co_await launch_game(std::move(window), std::move(name), std::move(ext_args));
}

std::size_t stop_running_games(const LaunchState& state) {
  auto table = state.games->write();
  for (const auto& [pid, game] : *table) (void)game.stop.send(true);  // nobody listening: the game has ended
  std::size_t count = table->size();
  if (count > 0) table->clear();
  return count;
}

std::expected<std::string, std::string> close_game_now() {
  auto state = get_launch_state();
  if (stop_running_games(state) > 0) emit_game_state(GameUpdateState{2, 0, "", state});
  return std::string();
}

rt::Task<std::expected<std::string, std::string>> close_game() { co_return close_game_now(); }

}  // namespace launcher
