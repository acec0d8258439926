// Running games: the table of started games keyed by process id, shared by
// every copy of a LaunchState, and the game-state record sent to the page.
#pragma once

#include "app/runtime.hpp"
#include "app/sync.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace launcher {

struct LaunchGame {
  std::uint32_t pid = 0;
  std::string name;
  rt::BroadcastSender<bool> stop{4};   // the game's stop channel; its watcher holds a receiver
};

using GamesTable = std::unordered_map<std::uint32_t, LaunchGame>;

struct LaunchState {
  std::int32_t launch_mode = 1;
  std::shared_ptr<SharedGuarded<GamesTable>> games = std::make_shared<SharedGuarded<GamesTable>>();
};

struct GameUpdateState {
  std::int32_t state = 0;      // 1 entered the table, 2 left it
  std::uint32_t pid = 0;
  std::string name;
  LaunchState launch_state;
};

}  // namespace launcher
