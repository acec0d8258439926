// The launcher's self-update plug-in, "updater": its settings from the
// application configuration and its page commands "check", "download",
// "install" and "download_and_install".
#pragma once

#include "shell/shell.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater_plugin {

inline constexpr std::string_view kPluginName = "updater";
inline constexpr std::string_view kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";

enum class InstallMode { BasicUi, Quiet, Passive };

struct WindowsConfig {
  std::vector<std::string> installer_args;
  InstallMode install_mode = InstallMode::Passive;
  bool operator==(const WindowsConfig&) const = default;
};

struct Config {
  bool dangerous_insecure_transport_protocol = false;
  std::vector<std::string> endpoints;   // absolute URLs
  std::string pubkey;                   // base64 of a minisign public-key file
  std::optional<WindowsConfig> windows;
  bool operator==(const Config&) const = default;
};

// The plug-in's record, built once at start and read by its commands.
struct UpdaterState {
  Config config;
  std::vector<std::pair<std::string, std::string>> headers;   // extra request headers (none here)
};

// Reads the plug-in's configuration section; the error is the reader's text
// ("missing field `pubkey`", "duplicate field `installMode`", ...).
std::expected<Config, std::string> read_config(const shell::Json& section);

// Reads the section and checks its endpoints; the error names the section.
std::expected<Config, std::string> load_config(const shell::Json& section);

// Stores the record (the plug-in was created with no settings of its own).
void updater_plugin_setup(Config config);

// The record, once the plug-in has been initialised.
std::optional<UpdaterState> updater_state();

// The plug-in as the shell registers it.
shell::Plugin updater_plugin_initialize();

}  // namespace updater_plugin
