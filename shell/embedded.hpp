// Files carried inside the executable (the page, the bridge scripts, the icon).
#pragma once

#include <span>
#include <string_view>

namespace shell {

struct EmbeddedFile {
  std::string_view key;    // "/index.html", "shell/js/bridge.js", "icon.rgba"
  std::string_view bytes;
};

}  // namespace shell

// Defined in generated sources (tools/embed.cpp); entries sorted by key.
std::span<const shell::EmbeddedFile> shell_scripts();
std::span<const shell::EmbeddedFile> launcher_page_files();
std::span<const shell::EmbeddedFile> launcher_icon_files();

namespace shell {

// The shell script stored under `key` ("shell/js/log.js"); empty when there is none.
inline std::string_view shell_script(std::string_view key) {
  for (const auto& f : shell_scripts())
    if (f.key == key) return f.bytes;
  return {};
}

}  // namespace shell
