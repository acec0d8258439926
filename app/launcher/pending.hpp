// Launches that wait for sign-in: the list of entries a launch address left in
// the application context, what it asks for, and the launch once a player has
// signed in.
#pragma once

#include "base/runtime.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// What a list of pending launch entries asks for: the game id of the last entry
// "game_id=N" whose N is an unsigned 32-bit decimal number (an optional "+",
// digits only) and the other entries as extra arguments; without such an id,
// no game id and the whole list as extra arguments.
struct PendingLaunch {
  std::optional<std::uint32_t> game_id;
  std::vector<std::string> ext_args;
  bool operator==(const PendingLaunch&) const = default;
};
PendingLaunch plan_pending_launch(const std::vector<std::string>& entries);

// Once a player has signed in (the signed-in hook, app/sign_in_hooks.hpp):
// takes the entries a launch address left in the application context and, when
// there are any and the window "main" is there, spawns their launch. Entries
// taken before the application handle is stored are dropped.
void start_pending_launch();

// The launch that waited for sign-in (spawned by start_pending_launch): after 10 ms,
// starts what the entries ask for through the window "main"; a failure is logged.
rt::Task<void> process_pending_launch_uri(shell::Window window, std::vector<std::string> entries);

}  // namespace launcher
