// Where the game's pipes live: the restart pipe that the launcher serves and
// the data pipe that a running game serves, both in the launcher's private
// per-user runtime folder (the single-instance socket's folder).
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace launcher {

inline constexpr std::string_view kRestartPipeName = "game_launcher_restart";
inline constexpr std::string_view kDataPipeName = "game_launcher_data";

// The folder of the pipes, made (owner only) when missing; an error when no
// private folder can be had.
Outcome<std::filesystem::path> game_pipe_folder();

}  // namespace launcher
