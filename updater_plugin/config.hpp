// The plug-in's settings, read from its section "updater" of the application
// configuration: the insecure-transport flag, the endpoints, the trusted
// public key and the installer hand-off's section. Keys are camel case, each
// also accepted in kebab case; keys of no setting are passed over.
#pragma once

#include "base/error.hpp"
#include "updater_plugin/errors.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater_plugin {

inline constexpr std::string_view kPluginName = "updater";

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

// Reads the section; the error is the reader's text ("missing field `pubkey`",
// "duplicate field `installMode`", ...).
Outcome<Config> read_config(const nlohmann::json& section);

// Reads the section and checks its endpoints (https only unless the insecure
// flag is on); the error names the section "plugins.updater".
Outcome<Config> load_config(const nlohmann::json& section);

}  // namespace updater_plugin
