#include "app/launcher/running.hpp"

#include "app/context.hpp"
#include "app/launcher/game_state.hpp"

#include <atomic>

namespace launcher {
namespace {
std::atomic<bool> launch_gate_held{false};
}  // namespace

void LaunchTicket::release() {
  if (std::exchange(held_, false)) launch_gate_held.store(false);
}

std::optional<LaunchTicket> enter_launch_gate() {
  bool expected = false;
  if (!launch_gate_held.compare_exchange_strong(expected, true)) return std::nullopt;
  LaunchTicket ticket;
  ticket.held_ = true;
  return ticket;
}

bool launch_in_progress() { return launch_gate_held.load(); }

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
