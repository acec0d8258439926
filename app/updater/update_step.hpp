// The update step that the main task runs every 60 s and at once when the
// page asks for the download: with nothing pending it checks the game again;
// with something pending but no download asked for it does nothing; otherwise
// it downloads what is missing.
#pragma once

#include "base/runtime.hpp"

namespace launcher {

rt::Task<void> run_update_downloader();

}  // namespace launcher
