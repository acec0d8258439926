/*
 * Builds the updater plug-in and keeps its one process-wide record. The shell's init call reads
 * the configuration section and stores the record only when that succeeds, so a failed load leaves
 * the slot as it was.
 */
#include "updater_plugin/lib.hpp"

#include "base/sync.hpp"
#include "updater_plugin/commands.hpp"

namespace updater_plugin {
namespace {

// Built on first use; it holds nothing until updater_plugin_setup has run.
launcher::Guarded<std::optional<UpdaterState>>& state_slot() {
  static launcher::Guarded<std::optional<UpdaterState>> slot;
  return slot;
}

}  // namespace

void updater_plugin_setup(Config config, Limits limits) {
  *state_slot().lock() = UpdaterState{std::move(config), {}, limits};
}

// Answers a copy, so a later setup does not change what a caller already holds.
std::optional<UpdaterState> updater_state() { return *state_slot().lock(); }

shell::Plugin updater_plugin_initialize(Limits limits) {
  shell::Plugin plugin;
  plugin.name = std::string(kPluginName);
  plugin.page_script = std::string(shell::shell_script("updater_plugin/updater.js"));
  plugin.init = [limits](shell::AppHandle, const shell::Json& section) -> launcher::Outcome<void> {
    auto config = load_config(section);
    if (!config) return std::unexpected(config.error());
    updater_plugin_setup(std::move(*config), limits);
    return {};
  };
  plugin.invoke = updater_invoke_handler;
  return plugin;
}

}  // namespace updater_plugin
