// The launcher's fixed application configuration: identity, the window "main",
// the page and its bridge, the page's permission table, the self-update
// plug-in's settings, the embedded page files and the default window icon.
#pragma once

#include "launcher/build_settings.hpp"
#include "shell/shell.hpp"

#include <optional>
#include <string_view>

namespace launcher {

inline constexpr std::string_view kProductName = "Tessarine";
inline constexpr std::string_view kAppVersion = build::kVersion;   // project(VERSION) of CMakeLists.txt
inline constexpr std::string_view kIdentifier = "com.velkor.brenthaven.launcher";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Tessarine新启动器";

// The commands of the shell's plug-ins that the page in the window "main" may
// call, with the opener's two scopes.
shell::PermissionTable page_permissions();

// The "updater" plug-in's section with the build's endpoint and public key
// (app/updater_settings.cpp, a file of its own, so that a test build of the
// launcher can link its own key and endpoint in its place).
shell::Json updater_settings();
// The section with this endpoint and public key.
shell::Json updater_settings_with(std::string_view endpoint, std::string_view pubkey);

// The 256 x 256 default window icon from the embedded icon files, if present.
std::optional<shell::Icon> default_window_icon();

// The whole configuration (built once at start, on a thread with a large stack).
shell::Config build_app_config();

}  // namespace launcher
