/*
 * Binds three command names to the launcher's coroutines: each adapter awaits its coroutine,
 * passes an error on unchanged and wraps a success value in shell::Json.
 */
#include "app/launcher/commands.hpp"

#include "app/launcher/launch.hpp"
#include "app/launcher/restart.hpp"
#include "app/launcher/running.hpp"

namespace launcher {
namespace {

rt::Task<Outcome<shell::Json>> launch_app(CommandArgs args) {
  auto launched = co_await launch_app_body(args.window());
  // The two Outcome types hold different values, so the error is taken out and wrapped anew.
  if (!launched) co_return std::unexpected(launched.error());
  co_return shell::Json(*launched);
}

// The arguments stay unnamed because close_game takes no window.
rt::Task<Outcome<shell::Json>> kill_game_if_exist(CommandArgs) {
  auto closed = co_await close_game();
  if (!closed) co_return std::unexpected(closed.error());
  co_return shell::Json(*closed);
}

rt::Task<Outcome<shell::Json>> restart_game(CommandArgs args) {
  auto restarted = co_await restart_default_game(args.window());
  if (!restarted) co_return std::unexpected(restarted.error());
  co_return shell::Json(*restarted);
}

}  // namespace

std::vector<CommandRow> game_launch_command_rows() {
  return {
      task("launch_app", {}, launch_app),
      task("kill_game_if_exist", {}, kill_game_if_exist),
      task("restart_game", {}, restart_game),
  };
}

}  // namespace launcher
