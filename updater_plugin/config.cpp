/*
 * Reads the updater's configuration section into a Config and refuses what cannot be used. The
 * section becomes a Node tree, and field tables pair each key and its alternative spelling with a
 * reader that writes into the result. load_config is the outer step: it calls read_config, puts
 * the section's name in front of any error and then checks the endpoints' scheme.
 */
#include "updater_plugin/config.hpp"

#include "platform/url.hpp"
#include "updater_plugin/errors.hpp"
#include "updater_plugin/reader.hpp"

#include <fmt/format.h>

#include <array>

namespace updater_plugin {
namespace {

// The list of names in the error message of mode_by_name is written out by hand and must change
// together with this table.
constexpr std::array<std::pair<std::string_view, InstallMode>, 3> kModes{
    {{"basicUi", InstallMode::BasicUi}, {"quiet", InstallMode::Quiet}, {"passive", InstallMode::Passive}}};

Outcome<InstallMode> mode_by_name(std::string_view name) {
  for (const auto& [text, mode] : kModes) {
    if (name == text) return mode;
  }
  return fail(ErrorKind::Other, fmt::format("unknown variant `{}`, expected one of `basicUi`, `quiet`, `passive`", name));
}

// A mode may be a plain name or a map with that name as its only key. {"quiet": null} equals
// "quiet", while {"quiet": 1} is refused.
Outcome<InstallMode> read_install_mode(const Node& v) {
  if (v.is_string()) return mode_by_name(v.text());
  if (v.is_object) {
    // {"passive": null}: the variant named by the one key, with no value.
    if (v.members.size() != 1) return fail(ErrorKind::Other, "invalid value: map, expected map with a single key");
    auto mode = mode_by_name(v.members[0].first);
    if (!mode) return mode;
    if (!v.members[0].second.is_null()) return fail(ErrorKind::Other, invalid_type(v.members[0].second, "unit variant"));
    return mode;
  }
  return fail(ErrorKind::Other, invalid_type(v, "string or map"));
}

Outcome<std::optional<WindowsConfig>> read_windows(const Node& v) {
  // An explicit null counts as no Windows section, not as one with default values.
  if (v.is_null()) return std::optional<WindowsConfig>();
  WindowsConfig w;
  auto read = read_fields(v,
                          {{"installerArgs", {"installerArgs", "installer-args"}, into(w.installer_args, read_strings)},
                           {"installMode", {"installMode", "install-mode"}, into(w.install_mode, read_install_mode)}},
                          "struct WindowsConfig", 0);
  if (!read) return std::unexpected(read.error());
  return std::optional<WindowsConfig>(std::move(w));
}

Outcome<std::vector<std::string>> read_urls(const Node& v) { return read_list(v, read_url); }

}  // namespace

Outcome<Config> read_config(const nlohmann::json& section) {
  Config config;
  auto read = read_fields(
      Node::from_json(section),
      {{"dangerousInsecureTransportProtocol",
        {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
        into(config.dangerous_insecure_transport_protocol, read_bool)},
       {"endpoints", {"endpoints"}, into(config.endpoints, read_urls)},
       {"pubkey", {"pubkey"}, into(config.pubkey, read_string)},
       {"windows", {"windows"}, into(config.windows, read_windows)}},
      "struct Config");
  if (!read) return std::unexpected(read.error());
  // The index follows the field table above, where pubkey is third; a field put in front of it
  // moves the index. Only this field is required, and the others keep their defaults when missing.
  if (!(*read)[2]) return fail(ErrorKind::Other, "missing field `pubkey`");
  return config;
}

Outcome<Config> load_config(const nlohmann::json& section) {
  auto wrap = [](const std::string& error) { return fmt::format("invalid configuration of plugins.updater: {}", error); };
  auto config = read_config(section);
  if (!config) return fail(ErrorKind::Other, wrap(config.error().text));
  if (!config->dangerous_insecure_transport_protocol) {
    for (const auto& endpoint : config->endpoints) {
      auto url = platform::url::read(endpoint);
      // An endpoint that does not parse gets the same message as one with another scheme. An empty
      // list passes here and is refused when a check is prepared.
      if (!url || url->scheme != "https")
        return fail(ErrorKind::Other, wrap(std::string(kInsecureEndpoint)));
    }
  }
  return config;
}

}  // namespace updater_plugin
