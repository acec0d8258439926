/*
 * Builds the configuration that the shell is started with. build_app_config fills one
 * shell::Config from small builders for the window, the updater section, the permission table and
 * the icon, and takes the page files as they are embedded. The permission table joins a fixed list
 * of plug-in commands with the opener's two commands, which carry scopes. Window and grants are
 * tied together by kMainWindowLabel: a grant names its window by that label, so both have to keep
 * using the same constant.
 */
#include "app/app_config.hpp"

#include "launcher/build_settings.hpp"

#include <array>
#include <string>

namespace launcher {
namespace {

// The embedded pixels carry no dimensions of their own here, so this one number supplies width,
// height and the expected byte count.
constexpr std::uint32_t kIconSide = 256;

// Holds views, not copies: the names have to outlive the table, which string literals do.
struct PluginGrants {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// Every plug-in command granted to the window "main" (93). The opener's two
// commands carry scopes and are added separately below.
const std::vector<PluginGrants>& granted_commands() {
  // Made on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<PluginGrants> table{
      {"app", {"bundle_type", "identifier", "name", "shell_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
        "theme", "title"}},
  };
  return table;
}

// Without an argument the grant's scope stays unset, which is how the commands of the fixed table
// are granted; the opener's commands pass one.
shell::PermissionGrant main_window_grant(std::optional<shell::Json> scope = std::nullopt) {
  shell::PermissionGrant grant;
  grant.windows = {std::string(kMainWindowLabel)};
  grant.local = true;
  grant.scope = std::move(scope);
  return grant;
}

std::string agreement_pattern() { return "https://" + std::string(build::kAgreementHost) + "/*"; }

}  // namespace

shell::PermissionTable page_permissions() {
  shell::PermissionTable table;
  for (const auto& group : granted_commands()) {
    for (auto command : group.commands) {
      // The key has the form plugin:name|command, for example plugin:window|title. Indexing
      // creates an empty list at first use, and the grant is appended, so one command can hold
      // several grants.
      table["plugin:" + std::string(group.plugin) + "|" + std::string(command)].push_back(main_window_grant());
    }
  }
  shell::Json url_scope = {
      {"allow", shell::Json::array({{{"url", agreement_pattern()}}, {{"url", "https://*"}}, {{"url", "http://*"}}})},
      {"deny", shell::Json::array()}};
  // Entries are keyed by path here and by url in the scope above. The names that begin with a
  // dollar sign are handed on as plain text; nothing in this function expands them.
  shell::Json path_scope = {{"allow", shell::Json::array({{{"path", agreement_pattern()}},
                                                          {{"path", "https://*"}},
                                                          {{"path", "$RUNTIME"}},
                                                          {{"path", "$APPDATA"}},
                                                          {{"path", "$RESOURCE"}}})},
                            {"deny", shell::Json::array()}};
  table["plugin:opener|open_url"].push_back(main_window_grant(std::move(url_scope)));
  table["plugin:opener|open_path"].push_back(main_window_grant(std::move(path_scope)));
  return table;
}

// Copies both texts into the result, so the views need to last only for the call. The single
// endpoint becomes a list of one.
shell::Json updater_settings_with(std::string_view endpoint, std::string_view pubkey) {
  return {
      {"active", true},
      {"dangerousInsecureTransportProtocol", true},
      {"endpoints", shell::Json::array({std::string(endpoint)})},
      {"pubkey", std::string(pubkey)},
      {"windows", {{"installMode", "passive"}}},
  };
}

std::optional<shell::Icon> default_window_icon() {
  for (const auto& file : launcher_icon_files()) {
    if (file.key != "icon.rgba") continue;
    // Four bytes a pixel: 256 x 256 x 4 = 262144 bytes. With any other length the pixels would not
    // match the width and height set below, so the launcher goes without this icon.
    if (file.bytes.size() != static_cast<std::size_t>(kIconSide) * kIconSide * 4) return std::nullopt;
    shell::Icon icon;
    icon.width = kIconSide;
    icon.height = kIconSide;
    icon.rgba.assign(file.bytes.begin(), file.bytes.end());
    return icon;
  }
  return std::nullopt;
}

shell::WindowConfig main_window_config() {
  shell::WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.url = "index.html";
  window.title = std::string(kMainWindowTitle);
  // The minimum size equals the starting size and resizing is off, so a new layout size has to be
  // changed in both pairs.
  window.width = 1080;
  window.height = 640;
  window.min_width = 1080;
  window.min_height = 640;
  window.resizable = false;
  window.maximizable = false;
  return window;
}

shell::Config build_app_config() {
  shell::Config config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kAppVersion);
  config.identifier = std::string(kIdentifier);

  config.windows.push_back(main_window_config());

  config.global_bridge = true;
  config.plugins.emplace("updater", updater_settings());
  config.permissions = page_permissions();
  config.assets = launcher_page_files();
  // May be empty; a missing or wrongly sized icon does not stop the configuration from being
  // built.
  config.default_window_icon = default_window_icon();
  return config;
}

}  // namespace launcher
