/*
 * Places the game's pipes in the private runtime folder that belongs to kIdentifier.
 */
#include "app/launcher/pipes.hpp"

#include "app/app_config.hpp"
#include "platform/runtime_dir.hpp"

namespace launcher {

Outcome<std::filesystem::path> game_pipe_folder() {
  return platform::private_runtime_dir(kIdentifier);
}

}  // namespace launcher
