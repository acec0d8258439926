/*
 * Turns the entries left by a launch address into a game start once a player is signed in.
 * start_pending_launch takes the entries and spawns a task, which plans them and starts either the
 * game they name or the default one.
 */
#include "app/launcher/pending.hpp"

#include "app/context.hpp"
#include "app/launcher/launch.hpp"
#include "app/launcher/uri.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

#include <chrono>

namespace launcher {
namespace {

constexpr const char kTarget[] = "launcher_lib::context";
constexpr std::string_view kGameIdPrefix = "game_id=";

}  // namespace

PendingLaunch plan_pending_launch(const std::vector<std::string>& entries) {
  PendingLaunch plan;
  for (const auto& entry : entries) {
    if (std::string_view(entry).starts_with(kGameIdPrefix)) {
      // A bad number leaves an earlier id in place: the entries game_id=7, a, game_id=x give id 7
      // and the single argument a.
      if (auto id = parse_game_id(std::string_view(entry).substr(kGameIdPrefix.size()))) plan.game_id = id;
    } else {
      plan.ext_args.push_back(entry);
    }
  }
  // Without an id the loop's selection is replaced, so game_id=x and a both come back as
  // arguments.
  if (!plan.game_id) plan.ext_args = entries;
  return plan;
}

void start_pending_launch() {
  auto entries = take_pending_launch_uris();
  if (entries.empty()) return;
  auto app = get_app_handle();
  if (!app) return;
  auto window = app->get_window("main");
  if (!window) return;
  rt::spawn(process_pending_launch_uri(std::move(*window), std::move(entries)));
}

rt::Task<void> process_pending_launch_uri(shell::Window window, std::vector<std::string> entries) {
  co_await rt::sleep_for(std::chrono::milliseconds(10));
  auto plan = plan_pending_launch(entries);
  // Looked up again since the window may have gone during the pause; the launch is then dropped
  // without a log.
  auto main = window.app_handle().get_window("main");
  if (!main) co_return;
  // (Two statements: the compiler mishandles co_await inside a conditional expression.)
  Outcome<std::string> result;
  if (plan.game_id) {
    result = co_await launch_game_by_id(*main, *plan.game_id, std::move(plan.ext_args));
  } else {
    result = co_await launch_default_game(*main, std::move(plan.ext_args));
  }
  if (!result) log::error(kTarget, "处理待启动的 URI 参数失败: {}", result.error().text);
}

}  // namespace launcher
