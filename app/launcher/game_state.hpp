// The game-state event: the running games as the page sees them.
#pragma once

#include "app/running_games.hpp"

#include <cstdint>
#include <string>

namespace launcher {

struct GameUpdateState {
  std::int32_t state = 0;      // 1 entered the table, 2 left it
  std::uint32_t pid = 0;
  std::string name;
  LaunchState launch_state;
};

// The compact JSON text {"state","pid","name","launch_state":{"launch_mode","games":[{"pid","name"}]}},
// the games taken under the table's read lock; "" when it cannot be written.
std::string game_state_text(const GameUpdateState& state);

// Sends the text as update_game_state to the page; nothing before the shell
// has an application handle. A failed emit is logged and reported.
void emit_game_state(const GameUpdateState& state);

}  // namespace launcher
