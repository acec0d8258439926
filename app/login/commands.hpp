// The account's rows of the command table: sign-in, registration, real name,
// sign-out, the QR sign-in, the phone sign-in, the automatic sign-in and the
// accounts' records as the page asks for them again.
#pragma once

#include "app/command_table.hpp"

#include <vector>

namespace launcher {

std::vector<CommandRow> sign_in_command_rows();

}  // namespace launcher
