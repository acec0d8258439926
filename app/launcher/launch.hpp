// Starting the game: the one game by its name, a game by its id, or the default game.
#pragma once

#include "base/runtime.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace launcher {

// Starts the game `name` for the signed-in player with the extra arguments and
// acts on `window` afterwards; answers "launch success" or an error text.
rt::Task<std::expected<std::string, std::string>> launch_game(shell::Window window, std::string name,
                                                                std::vector<std::string> ext_args);

// The same for a game id.
rt::Task<std::expected<std::string, std::string>> launch_game_by_id(shell::Window window, std::uint32_t game_id,
                                                                      std::vector<std::string> ext_args);

// Starts the default game of the application context with extra arguments.
rt::Task<std::expected<std::string, std::string>> launch_default_game(shell::Window window,
                                                                        std::vector<std::string> ext_args);

}  // namespace launcher
