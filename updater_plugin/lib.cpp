#include "updater_plugin/lib.hpp"

#include "base/sync.hpp"
#include "base/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace updater_plugin {
namespace {

using shell::Json;
template <class T>
using Read = std::expected<T, std::string>;

// How the reader names a JSON value it did not expect.
std::string unexpected_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_kind(v), expected);
}

Read<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Read<std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Read<std::vector<std::string>> read_strings(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto s = read_string(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Read<std::vector<std::string>> read_urls(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string representing an URL"));
    auto text = e.get<std::string>();
    if (auto url = launcher::parse_absolute_url(text); !url)
      return std::unexpected(fmt::format("invalid value: string {}, expected {}", e.dump(), url.error()));
    out.push_back(std::move(text));
  }
  return out;
}

constexpr std::array<std::pair<std::string_view, InstallMode>, 3> kModes{
    {{"basicUi", InstallMode::BasicUi}, {"quiet", InstallMode::Quiet}, {"passive", InstallMode::Passive}}};

Read<InstallMode> mode_by_name(std::string_view name) {
  for (const auto& [text, mode] : kModes) {
    if (name == text) return mode;
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `basicUi`, `quiet`, `passive`", name));
}

Read<InstallMode> read_install_mode(const Json& v) {
  if (v.is_string()) return mode_by_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // {"passive": null}: the variant named by the one key, with no value.
    if (v.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    auto it = v.begin();
    auto mode = mode_by_name(it.key());
    if (!mode) return mode;
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
    return mode;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// Matches an object's keys against the fields (each with its aliases), refusing
// a field met twice and passing over keys it does not know.
struct Field {
  std::string_view name;
  std::vector<std::string_view> keys;
};

Read<std::vector<const Json*>> match_fields(const Json& object, const std::vector<Field>& fields) {
  std::vector<const Json*> found(fields.size(), nullptr);
  for (auto it = object.begin(); it != object.end(); ++it) {
    for (std::size_t f = 0; f < fields.size(); ++f) {
      const auto& keys = fields[f].keys;
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) continue;
      if (found[f]) return std::unexpected(fmt::format("duplicate field `{}`", fields[f].name));
      found[f] = &it.value();
      break;
    }
  }
  return found;
}

Read<std::optional<WindowsConfig>> read_windows(const Json& v) {
  if (v.is_null()) return std::optional<WindowsConfig>();
  WindowsConfig w;
  const Json* args = nullptr;
  const Json* mode = nullptr;
  if (v.is_object()) {
    auto found = match_fields(v, {{"installerArgs", {"installerArgs", "installer-args"}},
                                  {"installMode", {"installMode", "install-mode"}}});
    if (!found) return std::unexpected(found.error());
    args = (*found)[0];
    mode = (*found)[1];
  } else if (v.is_array()) {
    if (v.size() > 2) return std::unexpected(fmt::format("invalid length {}, expected struct WindowsConfig with 2 elements", v.size()));
    if (v.size() > 0) args = &v[0];
    if (v.size() > 1) mode = &v[1];
  } else {
    return std::unexpected(invalid_type(v, "struct WindowsConfig"));
  }
  if (args) {
    auto a = read_strings(*args);
    if (!a) return std::unexpected(a.error());
    w.installer_args = std::move(*a);
  }
  if (mode) {
    auto m = read_install_mode(*mode);
    if (!m) return std::unexpected(m.error());
    w.install_mode = *m;
  }
  return std::optional<WindowsConfig>(std::move(w));
}

launcher::Guarded<std::optional<UpdaterState>>& state_slot() {
  static launcher::Guarded<std::optional<UpdaterState>> slot;
  return slot;
}

constexpr std::array<std::string_view, 4> kCommands{"check", "download", "install", "download_and_install"};

}  // namespace

std::expected<Config, std::string> read_config(const Json& section) {
  Config config;
  const Json* flag = nullptr;
  const Json* endpoints = nullptr;
  const Json* pubkey = nullptr;
  const Json* windows = nullptr;
  if (section.is_object()) {
    auto found = match_fields(section, {{"dangerousInsecureTransportProtocol",
                                         {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"}},
                                        {"endpoints", {"endpoints"}},
                                        {"pubkey", {"pubkey"}},
                                        {"windows", {"windows"}}});
    if (!found) return std::unexpected(found.error());
    flag = (*found)[0];
    endpoints = (*found)[1];
    pubkey = (*found)[2];
    windows = (*found)[3];
    if (!pubkey) return std::unexpected("missing field `pubkey`");
  } else if (section.is_array()) {
    if (section.size() != 4)
      return std::unexpected(fmt::format("invalid length {}, expected struct Config with 4 elements", section.size()));
    flag = &section[0];
    endpoints = &section[1];
    pubkey = &section[2];
    windows = &section[3];
  } else {
    return std::unexpected(invalid_type(section, "struct Config"));
  }
  if (flag) {
    auto b = read_bool(*flag);
    if (!b) return std::unexpected(b.error());
    config.dangerous_insecure_transport_protocol = *b;
  }
  if (endpoints) {
    auto e = read_urls(*endpoints);
    if (!e) return std::unexpected(e.error());
    config.endpoints = std::move(*e);
  }
  auto key = read_string(*pubkey);
  if (!key) return std::unexpected(key.error());
  config.pubkey = std::move(*key);
  if (windows) {
    auto w = read_windows(*windows);
    if (!w) return std::unexpected(w.error());
    config.windows = std::move(*w);
  }
  return config;
}

std::expected<Config, std::string> load_config(const Json& section) {
  auto wrap = [](const std::string& error) { return fmt::format("invalid configuration of plugins.updater: {}", error); };
  auto config = read_config(section);
  if (!config) return std::unexpected(wrap(config.error()));
  if (!config->dangerous_insecure_transport_protocol) {
    for (const auto& endpoint : config->endpoints) {
      auto url = launcher::parse_absolute_url(endpoint);
      if (!url || url->scheme != "https") return std::unexpected(wrap(std::string(kInsecureEndpointText)));
    }
  }
  return config;
}

void updater_plugin_setup(Config config) { *state_slot().lock() = UpdaterState{std::move(config), {}}; }

std::optional<UpdaterState> updater_state() { return *state_slot().lock(); }

shell::Plugin updater_plugin_initialize() {
  shell::Plugin plugin;
  plugin.name = std::string(kPluginName);
  plugin.page_script = std::string(shell::shell_script("updater_plugin/updater.js"));
  plugin.init = [](shell::AppHandle, const Json& section) -> shell::Result<void> {
    auto config = load_config(section);
    if (!config) return std::unexpected(config.error());
    updater_plugin_setup(std::move(*config));
    return {};
  };
  plugin.invoke = [](shell::Invoke& call) {
    if (std::find(kCommands.begin(), kCommands.end(), call.command) == kCommands.end()) return false;
    call.responder.reject(fmt::format("The updater command `{}` is not available yet", call.command));
    return true;
  };
  return plugin;
}

}  // namespace updater_plugin
