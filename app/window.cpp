#include "app/window.hpp"

namespace launcher {

std::optional<shell::Window> get_main_window(const shell::AppHandle& app) {
  if (!app.valid()) return std::nullopt;
  return app.get_window("main");
}

}  // namespace launcher
