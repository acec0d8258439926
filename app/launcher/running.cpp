#include "app/launcher/running.hpp"

#include "app/context.hpp"
#include "app/launcher/game_state.hpp"

namespace launcher {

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
