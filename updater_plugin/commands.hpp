// The plug-in's four page commands, "check", "download", "install" and
// "download_and_install": each reads its arguments (a missing or mistyped one
// is refused with the shell's argument error before any work), runs as a task
// of its own and answers the page once; a failure is rejected with the
// error's display text.
#pragma once

#include "shell/shell.hpp"

namespace updater_plugin {

// Starts the command named by the call (exact, case-sensitive names) and
// answers true; false for a name that is none of the four.
bool updater_invoke_handler(shell::Invoke& call);

}  // namespace updater_plugin
