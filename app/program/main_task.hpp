// The launcher's background main task, run by its own thread for the life of
// the process.
#pragma once

#include "app/updater/update_step.hpp"
#include "base/backoff.hpp"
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

// The automatic retries of a download that failed. After a step whose
// download failed, the next timer step waits as `backoff` says (1, 2, 4, then
// 8 update periods); after `kAutomaticRetries` automatic retries that failed
// too, the download waits for the player's retry click. A click (a download
// request) starts the series anew; any other end of a step ends it.
class DownloadRetries {
 public:
  static constexpr unsigned kAutomaticRetries = 4;

  // The waits after failed runs, from the update period.
  static constexpr Backoff backoff(std::chrono::milliseconds period) {
    return {.retries = kAutomaticRetries, .base_wait = period};
  }

  // The wait before the next timer step: the period when the last step did
  // not fail.
  std::chrono::milliseconds next_wait(std::chrono::milliseconds period) const;
  // A step ended; `clicked`: a download request started it. True when the
  // automatic retries are used up: the download request is to be withdrawn.
  bool step_ended(StepEnd end, bool clicked);
  // Failed runs in a row since the series began.
  unsigned failed_runs() const { return failed_; }

 private:
  unsigned failed_ = 0;
};

// Waits for the application handle; starts the periodic patch query and makes
// the first one; loads the remembered sign-in and sends the player records to
// the page; tells the page that the native side is ready (APP_READY,
// "send_app_ready"); waits until the page has set itself up (FRONTEND_STARTED);
// opens UPDATE_TRIGGER; checks the game once; then runs the update step every
// `update` period (longer after failed downloads, see DownloadRetries), and
// once more for each download request. Never ends.
rt::Task<void> run_main_task(MainTaskPeriods periods = {});

}  // namespace launcher
