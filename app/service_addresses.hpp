// The addresses of the remote services. Each starts from the start options
// (the build settings, unless a test program gives others) and can be replaced
// at run time: the patch-service address by the command line in test mode,
// the three others by the patch service's answer.
#pragma once

#include "base/error.hpp"
#include "launcher/build_settings.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher {

struct ServiceAddresses {
  std::string patch = build::kPatchUrl;
  std::string account = build::kAccountUrl;
  std::string game = build::kGameUrl;
  std::string report = build::kReportUrl;
};

// Every holder back to `defaults`, no test-mode patch-service address and test
// mode off.
void start_service_addresses(ServiceAddresses defaults);

// Test mode ("start_mode=test" on the command line, or the start options of a
// test program): on until the service addresses start over.
void set_test_mode();
bool in_test_mode();

// True when `text` is an address the HTTP client speaks, as it reads it
// (`platform::url::read_web`): the scheme http or https and a host.
bool is_valid_service_url(std::string_view text);

// The patch-service address: the test-mode override, else the default.
std::string get_patch_url();
std::string default_patch_url();
void set_patch_url_override(std::string url);

// Where a request that carries a password or a token may go: the one rule for
// the patch service's account-service address and for every account request.
// Decided on the address as the HTTP client reads it (`platform::url::read`):
// https to any host; plain http only to this machine (a loopback host:
// 127.0.0.0/8, [::1], localhost) and only in test mode, and then never
// through a proxy, which would see the request in clear.
struct SecretRoute {
  std::string url;            // the address's normalised text: the one that is sent
  bool in_clear = false;      // plain http to this machine: sent with no proxy
};
// The route, or the refusal's text ("builder error: ...", never the address).
Outcome<SecretRoute> secret_route(std::string_view url);

// True for a loopback host as the HTTP client's reader writes it: a dotted
// IPv4 address in 127.0.0.0/8, "[::1]" or "localhost" (in any case).
bool is_loopback_host(std::string_view host);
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

}  // namespace launcher
