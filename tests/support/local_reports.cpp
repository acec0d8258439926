// Every test program sends the launcher's error reports to a closed port on
// this machine, never to the report service of the build settings. A test that
// wants to see the reports points them at its fake service instead.
#include "app/report_task.hpp"

namespace {
const bool kLocalReports = [] {
  launcher::report::set_report_url_override_for_tests([] { return std::string("http://127.0.0.1:9/gen_client_report"); });
  return true;
}();
}  // namespace
