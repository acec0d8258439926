// The router of the page's own commands (the plug-ins' commands, "plugin:...",
// go to the plug-ins). Register `invoke_handler` with the shell builder. Its
// one table holds the rows that the parts of the launcher give
// (app/command_table.hpp), in the order the router tests the names.
#pragma once

#include "app/command_table.hpp"
#include "shell/shell.hpp"

#include <string_view>
#include <vector>

namespace launcher {

// The table: every row, in order.
const std::vector<CommandRow>& command_table();

// The names of the table's rows, in order: the page's commands.
const std::vector<std::string_view>& page_command_names();

// Finds the command by its exact name. A command answered at once has its
// arguments read and its answer sent before this returns; a task command moves
// the whole call into a task on the run time, which reads the arguments and
// answers. Answers true for the table's names and false (the call untouched
// and unanswered) for any other.
bool invoke_handler(shell::Invoke& call);

}  // namespace launcher
