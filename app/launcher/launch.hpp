// Starting the game: the one game by its name, a game by its id, or the default
// game, for the signed-in player. A start checks that a player is signed in
// and that no game runs, starts the game's executable with the launcher's
// arguments record as its one argument, moves the window out of the way, stops
// a QR sign-in poll, starts the restart pipe server once and hands the game to
// its watcher. It answers once the game is started, without waiting for it.
#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace launcher {

// The one game's id and name.
inline constexpr std::uint32_t kDefaultGameId = 1000001;
inline constexpr std::string_view kDefaultGameName = "brenthaven";

// True once a launch has started the restart pipe server (never reset).
extern std::atomic<bool> RESTART_SERVER_STARTED;

// Every id names the one game; an id other than the game's own is logged.
std::string game_name_for_id(std::uint32_t game_id);

// Starts the game `name` with the extra arguments and acts on `window`
// afterwards; answers "launch success" or an error text for the page.
rt::Task<Outcome<std::string>> launch_game(shell::Window window, std::string name,
                                           std::vector<std::string> ext_args);

// The same for a game id.
rt::Task<Outcome<std::string>> launch_game_by_id(shell::Window window, std::uint32_t game_id,
                                                 std::vector<std::string> ext_args);

// Starts the default game of the application context with extra arguments.
rt::Task<Outcome<std::string>> launch_default_game(shell::Window window,
                                                   std::vector<std::string> ext_args);

// The launch button's start: the default game without extra arguments.
rt::Task<Outcome<std::string>> launch_app_body(shell::Window window);

}  // namespace launcher
