/*
 * Keeps one lock-guarded record for the process and hands out copies of its fields. An accessor
 * holds the lock only for its own call, so two calls in a row may see different states; fields
 * that must change together are set under one guard, as set_real_name_fields and clear_user_state
 * do. Copies of the launch state still share one table of games, which has a lock of its own.
 */
#include "app/context.hpp"

#include "app/report.hpp"
#include "base/working_dir.hpp"

#include <fmt/format.h>

#include <utility>

namespace launcher {
namespace {

Guarded<AppContext>& context() {
  // Built on first use and never deleted, so code that still runs while the process exits finds it
  // whole.
  static Guarded<AppContext>* ctx = [] {
    AppContext c;
    c.default_game_name = "brenthaven";
    c.games_dir = working_dir() + "/Games/";
    return new Guarded<AppContext>(std::move(c));
  }();
  return *ctx;
}

}  // namespace

Guarded<AppContext>::Guard lock_app_context() { return context().lock(); }

AppContext snapshot_app_context() { return *context().lock(); }

std::optional<shell::AppHandle> get_app_handle() { return context().lock()->app_handle; }

void set_app_handle(shell::AppHandle handle) { context().lock()->app_handle = std::move(handle); }

LaunchState get_launch_state() { return context().lock()->launch_state; }

std::size_t running_game_count(const LaunchState& state) { return state.games->read()->size(); }

std::optional<UserLoginData> get_logged_in_user() {
  bool poisoned = false;
  // Unlike the other getters, this one goes on after a poisoned lock: it reports the poisoning and
  // still returns the stored user.
  auto guard = context().lock_ignoring_poison(&poisoned);
  if (poisoned) {
    std::string message = fmt::format("获取应用上下文锁失败: {}", kPoisonErrorText);
    log_and_report("launcher_lib::context", message);
  }
  return guard->logged_in_user;
}

void set_logged_in_user(UserLoginData user) { context().lock()->logged_in_user = std::move(user); }

std::optional<QrPollHandle> qr_poll_sender() { return context().lock()->qr_poll; }

void set_qr_poll_state(std::optional<QrPollHandle> handle) { context().lock()->qr_poll = std::move(handle); }

rt::Task<void> stop_qr_polling() {
  // The handle is copied out first, so the context's lock is not held during the send.
  auto running = qr_poll_sender();
  if (!running) co_return;
  (void)running->sender.send(QrPollMessage{QrPollMessage::Kind::Stop, {}});
}

void set_pending_launch_uris(std::vector<std::string> uris) {
  context().lock()->pending_launch_uris = std::move(uris);
}

std::vector<std::string> take_pending_launch_uris() {
  auto guard = context().lock();
  // Read and emptied under one guard, so a second call gets an empty list and no entry is handed
  // out twice.
  return std::exchange(guard->pending_launch_uris, {});
}

void set_remembered_user(UserData user) { context().lock()->remembered_user = std::move(user); }

std::optional<UserData> get_remembered_user() { return context().lock()->remembered_user; }

void set_real_name_fields(std::string is_cert, std::string birth_date, std::int32_t left_play_time, std::int32_t age,
                          std::int32_t is_adult) {
  auto guard = context().lock();
  // Without a signed-in user there is no record to fill, and the values are dropped.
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
