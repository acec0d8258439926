// The running-games table that the application context keeps: the started
// games keyed by process id, shared by every copy of a LaunchState. Its JSON
// form for the page is the game launcher's (app/launcher/game_state.hpp).
#pragma once

#include "base/runtime.hpp"
#include "base/sync.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace launcher {

struct LaunchGame {
  std::uint32_t pid = 0;
  std::string name;
  rt::BroadcastSender<bool> stop{2};   // the game's stop channel (room for 2); its watcher holds a receiver
};

using GamesTable = std::unordered_map<std::uint32_t, LaunchGame>;

// The table of started games keyed by process id, shared by every copy of a LaunchState.
struct LaunchState {
  std::int32_t launch_mode = 1;
  std::shared_ptr<SharedGuarded<GamesTable>> games = std::make_shared<SharedGuarded<GamesTable>>();
};

}  // namespace launcher
