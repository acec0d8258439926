#include "support/start_options.hpp"

#include "app/program/lib.hpp"

#include <string>

namespace testing_support {

launcher::StartOptions start_options() {
  launcher::StartOptions options;
  options.report_url = [] { return std::string("http://127.0.0.1:9/gen_client_report"); };
  // The fake services run on this machine, in plain http.
  options.test_mode = true;
  return options;
}

namespace {
// The test programs' applications run no setup hook: the sign-in hooks are set
// here as the setup hook sets them.
const bool kStarted = (launcher::apply_start_options(start_options()), launcher::connect_sign_in_hooks(), true);
}  // namespace

}  // namespace testing_support
