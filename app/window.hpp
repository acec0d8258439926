// The launcher's main window.
#pragma once

#include "shell/shell.hpp"

#include <optional>

namespace launcher {

// The window labelled "main", when it exists.
std::optional<shell::Window> get_main_window(const shell::AppHandle& app);

}  // namespace launcher
