// Stopping the running games: the table emptied and the page told.
#pragma once

#include "app/running_games.hpp"
#include "base/runtime.hpp"

#include <cstddef>
#include <expected>
#include <string>

namespace launcher {

// Signals every running game to stop and empties the table; answers how many there were.
std::size_t stop_running_games(const LaunchState& state);

// Stops every running game and tells the page; always succeeds with "".
rt::Task<std::expected<std::string, std::string>> close_game();
// The same at once, for the event-loop thread, which must not wait for the run
// time (its threads may be waiting for the loop).
std::expected<std::string, std::string> close_game_now();

}  // namespace launcher
