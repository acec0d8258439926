// The launcher's self-update plug-in, "updater": its settings from the
// application configuration, its record, and its page commands "check",
// "download", "install" and "download_and_install".
#pragma once

#include "shell/shell.hpp"
#include "updater_plugin/config.hpp"
#include "updater_plugin/updater.hpp"

#include <optional>

namespace updater_plugin {

// Stores the plug-in's record (the plug-in is created with no settings of its
// own: no extra headers, no public key or installer arguments of its own).
void updater_plugin_setup(Config config, Limits limits = {});

// The record, once the plug-in has been initialised.
std::optional<UpdaterState> updater_state();

// The plug-in as the shell registers it; `limits` bound its transfers.
shell::Plugin updater_plugin_initialize(Limits limits = {});

}  // namespace updater_plugin
