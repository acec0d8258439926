// The update step that the main task runs every 60 s and at once when the
// page asks for the download: with nothing pending it checks the game again;
// with something pending but no download asked for it does nothing; otherwise
// it downloads what is missing.
#pragma once

#include "base/runtime.hpp"

namespace launcher {

// How a step ended, for the main task's retries of a download that failed.
enum class StepEnd {
  Checked,          // nothing was pending: the game was checked (the check may have failed)
  Idle,             // something is pending but no download was asked for: nothing done
  NothingToFetch,   // the download's comparison found every file in place
  Downloaded,       // every file is in place
  Failed,           // the download's comparison or some of its files failed
};

rt::Task<StepEnd> run_update_downloader();

}  // namespace launcher
