// The running games: one launch at a time, stopping every running game and
// telling the page.
#pragma once

#include "app/running_games.hpp"
#include "base/runtime.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace launcher {

// The launch gate: one game start at a time, from the check for a running game
// until the started game's watcher has put it into the table. A second launch
// meanwhile is refused as if the game ran already. The ticket opens the gate
// again when it is released or dropped.
class LaunchTicket {
 public:
  LaunchTicket() = default;
  LaunchTicket(LaunchTicket&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  LaunchTicket& operator=(LaunchTicket&& o) noexcept {
    release();
    held_ = std::exchange(o.held_, false);
    return *this;
  }
  ~LaunchTicket() { release(); }
  void release();

 private:
  friend std::optional<LaunchTicket> enter_launch_gate();
  bool held_ = false;
};

// The ticket, or nothing while another launch holds it.
std::optional<LaunchTicket> enter_launch_gate();
bool launch_in_progress();

// Signals every running game to stop and empties the table; answers how many there were.
std::size_t stop_running_games(const LaunchState& state);

// Stops every running game and tells the page; always succeeds with "".
rt::Task<std::expected<std::string, std::string>> close_game();
// The same at once, for the event-loop thread, which must not wait for the run
// time (its threads may be waiting for the loop).
std::expected<std::string, std::string> close_game_now();

}  // namespace launcher
