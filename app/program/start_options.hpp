// What a start of the launcher's core is given besides its command line. The
// launcher starts with the defaults; a test program gives its own before its
// first test (tests/support/start_options.hpp), and may give them again to
// start over.
#pragma once

#include "app/login/timing.hpp"
#include "app/service_addresses.hpp"
#include "app/updater/download_settings.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace launcher {

struct StartOptions {
  // Where the service addresses start (the build settings).
  ServiceAddresses services;
  // Starts in test mode, as "start_mode=test" on the command line does (a test
  // program whose fake services are on this machine).
  bool test_mode = false;
  // Where error reports go in place of the report service's address, asked at
  // every report; empty: the report service.
  std::function<std::string()> report_url;
  // The certificate authorities (a PEM bundle file) that every HTTPS peer's
  // certificate must chain to; empty: the system's.
  std::string ca_bundle;
  // The account client's durations (the fixed ones unless a test gives others).
  AccountTimes account_times;
  // The patch-service query's limit for the whole request.
  std::chrono::milliseconds patch_timeout{15000};
  // The game file downloads' and the check's settings (the fixed ones unless
  // a test gives others).
  DownloadSettings download;
};

// Puts the options in force: the service addresses start from `services` with
// no test-mode patch-service address and test mode as `test_mode` says, the process's reporter sends as
// `report_url` says and names the signed-in player's account, HTTPS peers are
// checked against `ca_bundle`, the account client keeps `account_times`, the
// patch-service query `patch_timeout`, and the update step and the check take
// their settings from `download`.
void apply_start_options(StartOptions options);

}  // namespace launcher
