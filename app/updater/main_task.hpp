// The launcher's background main task, run by its own thread for the life of
// the process.
#pragma once

#include "base/runtime.hpp"

namespace launcher {

// Waits for the application handle, tells the page that the native side is
// ready (APP_READY, event "send_app_ready") and waits until the page has set
// itself up (FRONTEND_STARTED). The patch query, the remembered sign-in, the
// game check and the periodic update step join here with the game files updater.
rt::Task<void> run_main_task();

}  // namespace launcher
