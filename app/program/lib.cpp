#include "app/program/lib.hpp"

#include "app/app_config.hpp"
#include "app/config.hpp"
#include "app/launcher/running.hpp"
#include "app/program/main_task.hpp"
#include "app/program/router.hpp"
#include "app/program/window_events.hpp"
#include "app/report.hpp"
#include "base/runtime.hpp"
#include "launcher/build_settings.hpp"
#include "updater_plugin/lib.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// How long a launcher that ends after a panic waits for its reports to go out.
constexpr std::chrono::milliseconds kLastReportsWait{2500};
// How long the end of the process waits for a launch under way and for the
// games it was told to stop.
constexpr std::chrono::milliseconds kStoppedGamesWait{5000};

[[noreturn]] void finish(int code) {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads (the main task, the run time) may still be inside their
  // work: end the process without running static destructors under them.
  std::_Exit(code);
}

// After a panic that ends the launcher: the report of it (queued by the crash
// hook) gets a short, bounded chance to reach the report service first.
[[noreturn]] void finish_after_panic() {
  send_queued_reports(kLastReportsWait);
  finish(101);
}

void main_task_thread_main() {
  try {
    rt::block_on(run_main_task());
  } catch (...) {
    report_panic(std::current_exception(), std::source_location::current());
  }
}

struct ConfigJob {
  std::optional<shell::Config> config;
  bool panicked = false;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  pthread_setname_np(pthread_self(), "app-config");
  try {
    job->config = build_app_config();
  } catch (...) {
    report_panic(std::current_exception(), std::source_location::current());
    job->panicked = true;
  }
  return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
shell::Config build_config_on_large_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  ConfigJob job;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic("unable to create thread with 8MiB stack: " + std::system_category().message(rc));
  pthread_join(thread, nullptr);
  if (job.panicked || !job.config) {
    std::fprintf(stderr, "the application context panicked while it was being created\n");
    finish_after_panic();
  }
  return std::move(*job.config);
}

[[noreturn]] void run_steps(const std::vector<std::string>& args, std::shared_ptr<shell::Backend> backend) {
  // 1. The folder everything lies below.
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) panic("called `Result::unwrap()` on an `Err` value: " + ec.message());

  // A running launcher takes this start's arguments before anything here
  // touches its folder (its "Logs/console.log" stays where it is). One that
  // runs but does not take them leaves this start nothing to do either.
  auto handed = shell::hand_off_to_running_instance(std::string(kIdentifier), args, cwd.string());
  if (handed.outcome == shell::HandOff::Delivered) finish(0);
  if (handed.outcome == shell::HandOff::NotTaken) {
    std::fprintf(stderr, "启动器已在运行，但没有接收本次启动: %s\n", handed.reason.c_str());
    finish(1);
  }

  // 2. The log folder.
  auto logs = cwd / "Logs";
  fs::create_directories(logs, ec);
  if (ec) panic("无法创建 logs 目录: " + ec.message());

  // 3. The previous run's log goes aside.
  auto current_log = logs / "console.log";
  if (fs::exists(current_log, ec)) {
    fs::rename(current_log, logs / "console.prev.log", ec);
    if (ec) std::printf("fail to rename %s\n", ec.message().c_str());
  }

  // 4.
  std::printf("日志目录: %s\n", logs.string().c_str());
  std::fflush(stdout);

  // 5. Test mode and the patch-service address.
  auto command_line = apply_command_line(args);

  // 6. From here on every panic goes through the crash hook.
  set_panic_hook(panic_report_hook);
  install_terminate_handler([] { send_queued_reports(kLastReportsWait); });
  // A crash that no handler sees still leaves one line in the log.
  log::install_fatal_signal_line("launcher_lib");

  // 7. The main task on a thread of its own.
  try {
    std::thread(main_task_thread_main).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }

  // 8, 9. The shell application.
  shell::Builder builder(std::move(backend));
  builder.plugin(app_plugin())
      .plugin(shell::process_plugin())
      .plugin(shell::opener_plugin())
      .plugin(updater_plugin::updater_plugin_initialize({.max_package_bytes = build::kUpdaterMaxPackageBytes}))
      .plugin(shell::single_instance_plugin(on_second_instance))
      .plugin(launcher_log_plugin(logs))
      .on_window_event(on_main_window_event)
      .invoke_handler(invoke_handler)
      .setup(app_setup);

  // 10.
  auto config = build_config_on_large_stack();
  config.automation = command_line.automation;

  // 11.
  auto app = builder.build(std::move(config));
  if (!app) panic("error while running the launcher application: " + app.error().text);

  // 12. The event loop; the setup hook runs once it is ready.
  auto code = app->run();
  if (!code) panic("Failed to setup app: " + code.error().text);
  // A close during a launch stops that game once it is started: the process
  // waits for it, and for the games being stopped, before it ends.
  wait_for_stopped_games(kStoppedGamesWait);
  finish(*code);
}

}  // namespace

shell::Plugin launcher_log_plugin(const fs::path& folder) {
  return shell::log_plugin(
      [folder]() -> Outcome<void> {
        auto started = log::start(log_settings(folder));
        if (!started) return std::unexpected(started.error());
        return {};
      },
                           [](int level, const std::string& message) {
                             if (level < static_cast<int>(log::Level::Error) || level > static_cast<int>(log::Level::Trace))
                               return;
                             log::write(static_cast<log::Level>(level), "webview", message);
                           });
}

void run(int argc, char** argv, std::shared_ptr<shell::Backend> backend, StartOptions options) {
  apply_start_options(std::move(options));
  std::vector<std::string> args(argv, argv + argc);
  shell::set_process_args(args);
  try {
    run_steps(args, std::move(backend));
  } catch (...) {
    report_panic(std::current_exception(), std::source_location::current());
    finish_after_panic();
  }
}

}  // namespace launcher
