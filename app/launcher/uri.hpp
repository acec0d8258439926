// Launches that arrive as addresses of the launcher's own scheme:
// "velkorgame://launchgame/<game id>" with an optional "?" and extra arguments
// separated by "&".
#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

inline constexpr std::string_view kUriScheme = "velkorgame://";

struct UriLaunchRequest {
  std::uint32_t game_id = 0;
  std::vector<std::string> ext_args;   // the query's non-empty pieces, as written
  bool operator==(const UriLaunchRequest&) const = default;
};

// A game id: decimal digits with at most one leading "+", in the range of 32
// bits unsigned.
std::optional<std::uint32_t> parse_game_id(std::string_view text);

// Reads a launch address. Changes no state; logs the id and each extra argument.
Outcome<UriLaunchRequest> parse_launch_uri(std::string_view uri);

// The pending launch list for a request: "game_id=<id>", then the extra arguments.
std::vector<std::string> pending_entries(const UriLaunchRequest& request);

// Hands launch data to the running game over its data pipe: one connection
// (to a game of this user only), one line "data:" + `data` + "\n", closed.
rt::Task<Outcome<void>> send_data_to_game(std::string data);

// Acts on a launch address handed over by a second start: with a game running
// its extra arguments go to the game as a JSON array ("数据已发送到游戏"), else
// the game starts with them, or, before sign-in, the launch waits as the
// pending list ("等待登录后启动").
rt::Task<Outcome<std::string>> handle_uri_launch(shell::Window window, std::string uri);

// The task that a second start's launch address runs as: finds the main window
// and awaits handle_uri_launch, logging its error.
rt::Task<void> uri_launch_task(shell::AppHandle app, std::string uri);

}  // namespace launcher
