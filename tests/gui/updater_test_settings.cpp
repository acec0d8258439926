// The self-update section of the launcher's test build: the public key of a
// key pair made by minisign when the tests were built (in the build folder,
// never checked in) and an endpoint on 127.0.0.1, which the test names in
// LAUNCHER_TEST_UPDATE_ENDPOINT because its fake server takes a free port.
// Only this test build carries it; the launcher itself trusts its build key.
#include "app/app_config.hpp"

#include "updater_test_key.hpp"

#include <cstdlib>

namespace launcher {

shell::Json updater_settings() {
  const char* endpoint = std::getenv("LAUNCHER_TEST_UPDATE_ENDPOINT");
  return updater_settings_with(endpoint ? endpoint : "http://127.0.0.1:9/PC/LauncherUpdater/Updater.json",
                               kTestUpdaterPubkey);
}

}  // namespace launcher
