// What the launcher's self-update needs of the system: where the running
// executable lies, and the start of a downloaded installer as a process of
// its own, which outlives the launcher (the launcher ends right after).
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// The path of the running executable; the error's text is the system's.
launcher::Outcome<std::filesystem::path> current_executable();

// The environment variable that names a program through which installers are
// started (for example a compatibility layer for the installer's system).
inline constexpr const char kInstallerRunnerVariable[] = "LAUNCHER_INSTALLER_RUNNER";

// Starts `program` with `args`, through the runner when the environment names
// one (the runner then gets the program as its first argument). A name
// without "/" is looked up in PATH. Answers once the program has started, or
// the system's text of why it could not (Other); it never waits for the program.
launcher::Outcome<void> start_installer(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
