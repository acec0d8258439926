// The desktop backend of the shell: GTK 3 and WebKitGTK on X11.
//
// The page is served from the application's embedded page files under the
// shell's own URI scheme ("launcher://localhost/..."); page calls arrive through
// the script message handler "launcher" and are answered through its reply;
// scripts for the page are run in posting order on the GTK thread. The tray icon
// is a StatusNotifierItem on the session bus. When the configuration allows
// automation, WebDriver sessions drive the main web view.
#pragma once

#include "shell/backend.hpp"

#include <memory>

namespace shell::gtk {

// The URI scheme under which the page files are served.
inline constexpr const char kScheme[] = "launcher";
// The origin of the embedded page.
inline constexpr const char kOrigin[] = "launcher://localhost";

std::shared_ptr<Backend> make_backend();

}  // namespace shell::gtk
