// The command line and the addresses of the remote services. Each address has
// a default from the build settings and can be replaced at run time: the
// patch-service address by the command line in test mode, the three others by
// the patch service's answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// True when `text` is an absolute URL with the scheme http or https and a host.
bool is_valid_service_url(std::string_view text);

// The patch-service address: the test-mode override, else the built-in default.
std::string get_patch_url();
std::string default_patch_url();

void set_account_base_url(std::string url);
void set_game_base_url(std::string url);
std::string get_game_base_url();
void set_report_url(std::string url);
std::string get_report_url();

// Percent-encodes a query component: every byte but A-Z, a-z, 0-9 and "-._~"
// becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode_component(std::string_view text);

// The account-service address followed by `path`, then "?" and the parameters
// as key=value pairs in the given order joined by "&", each part percent-encoded.
std::string build_request_url(std::string_view path, const std::vector<std::pair<std::string, std::string>>& params);

// Tests only: the holders back to their defaults and no override.
void reset_service_addresses_for_tests();

}  // namespace launcher
