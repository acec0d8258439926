// The launcher's "app" plug-in: the application's name and version and the
// shell's version, for the page.
#include "app/program/lib.hpp"

namespace launcher {
namespace {

bool app_plugin_invoke_handler(shell::Invoke& call) {
  const auto& name = call.command;
  if (name == "shell_version") {
    call.responder.resolve(shell::kShellVersion);
    return true;
  }
  if (name != "version" && name != "name" && name != "show" && name != "hide") return false;
  auto app = call.app();
  if (!app.valid()) {
    call.responder.reject("the application handle is not available");
    return true;
  }
  if (name == "version") {
    call.responder.resolve(app.config().version);
  } else if (name == "name") {
    call.responder.resolve(app.config().product_name);
  } else {
    call.responder.resolve(nullptr);   // show and hide change nothing
  }
  return true;
}

}  // namespace

shell::Plugin app_plugin() {
  shell::Plugin plugin;
  plugin.name = "app";
  plugin.page_script = std::string(shell::shell_script("app/program/app_plugin.js"));
  plugin.invoke = app_plugin_invoke_handler;
  return plugin;
}

}  // namespace launcher
