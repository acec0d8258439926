// The launcher's background main task, run by its own thread for the life of
// the process.
#pragma once

#include "base/runtime.hpp"

#include <chrono>

namespace launcher {

// The main task's periods (the launcher runs with these; tests give shorter ones).
struct MainTaskPeriods {
  std::chrono::milliseconds handle_poll = std::chrono::milliseconds(100);
  std::chrono::milliseconds patch = std::chrono::seconds(60);
  std::chrono::milliseconds update = std::chrono::seconds(60);
  std::chrono::milliseconds page_poll = std::chrono::milliseconds(16);
};

// Waits for the application handle; starts the periodic patch query and makes
// the first one; loads the remembered sign-in and sends the player records to
// the page; tells the page that the native side is ready (APP_READY,
// "send_app_ready"); waits until the page has set itself up (FRONTEND_STARTED);
// opens UPDATE_TRIGGER; checks the game once; then runs the update step every
// `update` period, and once more for each download request. Never ends.
rt::Task<void> run_main_task(MainTaskPeriods periods = {});

}  // namespace launcher
