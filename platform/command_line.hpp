// The command line of a program start on Windows, where a child receives one
// text and its C run time splits it into arguments again. The launcher passes
// an argument vector where the system takes one (here); a Windows port builds
// the game's command line with this.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The program path in double quotes, then each argument after a blank. An
// argument that holds a blank or a tab, or is empty, is wrapped in double
// quotes; a double quote inside it is preceded by a backslash, and the
// backslashes directly before a double quote (its own or the closing one) are
// doubled, so that the C run time's splitting gives back exactly the argument.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace platform
