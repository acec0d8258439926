// The launcher's start-up: `run` puts the start options in force, prepares the
// log folder, reads the command line, installs the crash hook, starts the main
// task, assembles the shell application (plug-ins, window-event handler,
// command router, setup hook), builds the configuration and runs the event loop.
#pragma once

#include "app/program/start_options.hpp"
#include "app/report.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "shell/shell.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace launcher {

// The whole start-up. Never returns: the process ends with the event loop's
// exit code, 0 when a running launcher took the arguments, 101 after a panic.
[[noreturn]] void run(int argc, char** argv, std::shared_ptr<shell::Backend> backend, StartOptions options = {});

// ---- plug-ins --------------------------------------------------------------

// "app": the application's name and version and the shell's version.
shell::Plugin app_plugin();

// "log": starts the log into `folder` / "console.log" and standard output.
log::Settings log_settings(const std::filesystem::path& folder);
shell::Plugin launcher_log_plugin(const std::filesystem::path& folder);

// ---- shell hooks -------------------------------------------------------------

// The setup hook: the sign-in hooks, error reports, a launch address among the
// start arguments, the tray icon, the application handle, the window's start-up
// geometry record.
Outcome<void> app_setup(shell::App& app);

// The sign-in hooks (app/sign_in_hooks.hpp), as the setup hook sets them: a
// sign-in starts the launch that waited for it, a sign-out stops the launch
// under way once its game is entered.
void connect_sign_in_hooks();

// A later start of the launcher handed its arguments and folder over.
void on_second_instance(shell::AppHandle app, std::vector<std::string> args, std::string cwd);

// The page's own commands are the router's (app/program/router.hpp); the events of the
// main window and of the tray icon are app/program/window_events.hpp's.

// ---- crash hook and error logging ---------------------------------------------

// The environment variable that switches stack traces in panic reports on.
inline constexpr const char kBacktraceVariable[] = "LAUNCHER_BACKTRACE";

// "[PANIC] at FILE:LINE: MESSAGE" and the stack-trace part.
std::string panic_report_text(const PanicInfo& info);

// Logs the report text, queues it for the report service and prints it to
// standard error.
void panic_report_hook(const PanicInfo& info);

// log_error_with and error_display: app/report.hpp.

}  // namespace launcher
