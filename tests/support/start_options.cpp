#include "support/start_options.hpp"

#include <string>

namespace testing_support {

launcher::StartOptions start_options() {
  launcher::StartOptions options;
  options.report_url = [] { return std::string("http://127.0.0.1:9/gen_client_report"); };
  return options;
}

namespace {
const bool kStarted = (launcher::apply_start_options(start_options()), true);
}  // namespace

}  // namespace testing_support
