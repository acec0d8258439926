#include "app/launcher/commands.hpp"

#include "app/launcher/running.hpp"

namespace launcher {
namespace {

rt::Task<CommandAnswer> kill_game_if_exist(CommandArgs) {
  auto closed = co_await close_game();
  if (!closed) co_return std::unexpected(closed.error());
  co_return shell::Json(*closed);
}

}  // namespace

std::vector<CommandRow> game_launch_command_rows() {
  // Launching and restarting the game come with the game start.
  return {
      task("launch_app", {}, not_available),
      task("kill_game_if_exist", {}, kill_game_if_exist),
      task("restart_game", {}, not_available),
  };
}

}  // namespace launcher
