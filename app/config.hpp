// The command line: test mode, the patch-service address of test mode (see
// service_addresses.hpp) and the automation flag.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace launcher {

// What the command line said, as far as start-up needs it beyond the address.
struct CommandLine {
  bool test_mode = false;
  std::optional<std::string> patch_url;   // as read, before the validity check
  bool automation = false;                // "--automation": WebDriver drives the window
};

// Reads the process's arguments (the program's path first): key=value pairs with
// the keys "start_mode" and "patch_url". In test mode a valid patch_url becomes
// the patch-service address; an invalid one is reported and the default stays.
CommandLine apply_command_line(const std::vector<std::string>& args);

}  // namespace launcher
