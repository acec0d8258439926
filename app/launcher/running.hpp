// The running games: one launch at a time, stopping every running game and
// telling the page.
#pragma once

#include "app/running_games.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace launcher {

// The launch gate: one game start at a time, from the check for a running game
// until the started game's watcher has put it into the table. A second launch
// meanwhile is refused as if the game ran already. The ticket opens the gate
// again when it is released or dropped. A stop or a close that arrives while
// the gate is held applies to the game of that launch as well: `release`
// answers whether one did, and the watcher then stops the game at once.
class LaunchTicket {
 public:
  LaunchTicket() = default;
  LaunchTicket(LaunchTicket&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  LaunchTicket& operator=(LaunchTicket&& o) noexcept {
    (void)release();
    held_ = std::exchange(o.held_, false);
    return *this;
  }
  ~LaunchTicket() { (void)release(); }
  // Opens the gate; true when a stop arrived while this ticket held it.
  bool release();

 private:
  friend std::optional<LaunchTicket> enter_launch_gate();
  bool held_ = false;
};

// The ticket, or nothing while another launch holds it.
std::optional<LaunchTicket> enter_launch_gate();
bool launch_in_progress();

// Asks that the game of the launch under way, if any, be stopped as soon as
// its watcher has it. Never waits (the event-loop thread may call it).
void stop_launch_in_progress();

// Kept by every game watcher while it runs (a count of the live watchers).
class WatcherPresence {
 public:
  WatcherPresence();
  ~WatcherPresence();
  WatcherPresence(const WatcherPresence&) = delete;
  WatcherPresence& operator=(const WatcherPresence&) = delete;
};

// At the end of the process, once the event loop has ended: waits at most
// `limit` until no launch is under way and every game that was asked to stop
// has ended, so that the launcher does not leave behind a game it was told to
// stop (a close during a launch, a confirmed close).
void wait_for_stopped_games(std::chrono::milliseconds limit);

// Signals every running game to stop and empties the table; answers how many there were.
std::size_t stop_running_games(const LaunchState& state);

// Stops every running game, and the game of a launch under way once it is
// entered, and tells the page; always succeeds with "".
rt::Task<Outcome<std::string>> close_game();
// The same at once, for the event-loop thread, which must not wait for the run
// time (its threads may be waiting for the loop).
Outcome<std::string> close_game_now();

}  // namespace launcher
