/*
 * Polls for the application handle, announces readiness by flag and event, then polls until the
 * frontend's flag is set.
 */
#include "app/updater/main_task.hpp"

#include "app/context.hpp"
#include "app/updater/state.hpp"
#include "base/log.hpp"

namespace launcher {

using namespace std::chrono_literals;

rt::Task<void> run_main_task() {
  std::optional<shell::AppHandle> app;
  while (!(app = get_app_handle())) co_await rt::sleep_for(100ms);

  log::info("launcher_lib::service", "send_app_ready");
  // Stored before the emit, so a handler of the event already finds it true.
  APP_READY.store(true);
  (void)app->emit("send_app_ready", nullptr);

  while (!FRONTEND_STARTED.load()) co_await rt::sleep_for(16ms);
}

}  // namespace launcher
