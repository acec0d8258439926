// The watcher of a started game: it enters the game in the running-games
// table, tells the page, waits until the game ends by itself or is asked to
// stop (and then ends it), takes it out of the table, tells the page again and
// brings the main window back once no game runs any more.
#pragma once

#include "app/launcher/running.hpp"
#include "base/runtime.hpp"
#include "platform/process.hpp"
#include "shell/shell.hpp"

#include <string>

namespace launcher {

// One task per started game, spawned detached right after the start. The
// ticket of the launch gate is given back once the game is in the table.
rt::Task<void> watch_game_process(shell::AppHandle app, platform::DetachedProcess child, std::string name,
                                  LaunchTicket ticket);

}  // namespace launcher
