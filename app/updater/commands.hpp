// The game files updater's rows of the command table: the update check, the
// update record, the download's start and pause, the patch query, the page's
// state, the feature switches and the records of the update events.
#pragma once

#include "app/command_table.hpp"

#include <vector>

namespace launcher {

std::vector<CommandRow> updater_command_rows();

}  // namespace launcher
