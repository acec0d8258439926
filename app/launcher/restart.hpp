// Restarts of the game: the restart pipe that a running game writes to
// ("restart:<pid>:<game id>" while it runs, "restart:<game id>" once it has
// ended), and the page's restart command. A restart stops the game in question,
// waits a moment and starts it again for the signed-in player.
#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "platform/pipe.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

// The text of one message: the bytes read as UTF-8 (each invalid sequence
// becomes U+FFFD) and trimmed of white space.
std::string decode_restart_message(std::string_view bytes);

// What a message asks for.
struct RestartRequest {
  enum class Kind {
    Ignored,     // not a restart message
    Malformed,   // `warning` says why
    WithPid,     // stop the game `pid`, then start game `game_id`
    AfterExit,   // start game `game_id`
  };
  Kind kind = Kind::Ignored;
  std::uint32_t pid = 0;
  std::uint32_t game_id = 0;
  std::string warning;
  bool operator==(const RestartRequest&) const = default;
};
RestartRequest read_restart_message(std::string_view message);

// The restart pipe's server: started once by the first game launch, serves
// one client at a time, one message per connection, for the rest of the
// launcher's life. A client of another user is refused with a warning.
rt::Task<void> run_restart_pipe_server(shell::AppHandle app);

// Reads one message of a connection and acts on it; a client that sends
// nothing for 3 seconds is dropped with a warning.
rt::Task<void> handle_restart_connection(platform::pipe::Connection connection, shell::AppHandle app);

// Stops the game `pid` when it runs, waits 500 ms when it did, and starts the game again.
rt::Task<Outcome<void>> restart_game_with_pid(shell::Window window, std::uint32_t pid,
                                              std::uint32_t game_id);
// Starts the game again after it has ended.
rt::Task<Outcome<void>> restart_game_after_exit(shell::Window window, std::uint32_t game_id);
// Starts the game of the id without extra arguments.
rt::Task<Outcome<std::string>> relaunch_game(shell::Window window, std::uint32_t game_id);

// The page's restart: stops every running game, waits 500 ms when there were
// any, and starts the default game; answers the launch's text.
rt::Task<Outcome<std::string>> restart_default_game(shell::Window window);

}  // namespace launcher
