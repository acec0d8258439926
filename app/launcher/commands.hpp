// The game launcher's rows of the command table: launch, stop and restart.
#pragma once

#include "app/command_table.hpp"

#include <vector>

namespace launcher {

std::vector<CommandRow> game_launch_command_rows();

}  // namespace launcher
