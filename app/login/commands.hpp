// The account's rows of the command table: sign-in, registration, real name,
// sign-out, the QR sign-in, the phone sign-in and the automatic sign-in.
#pragma once

#include "app/command_table.hpp"

#include <vector>

namespace launcher {

std::vector<CommandRow> sign_in_command_rows();

}  // namespace launcher
