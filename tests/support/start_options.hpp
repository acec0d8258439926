// The start options of every test program: the launcher's own, except that
// error reports go to a closed port on this machine, never to the report
// service of the build settings, and that test mode is on (the fake services
// speak plain http on this machine). Every test program starts with them (before
// its first test); a test gives them again to start the service addresses over,
// and one that wants to see the reports points them at its fake service.
#pragma once

#include "app/program/start_options.hpp"

namespace testing_support {

launcher::StartOptions start_options();

}  // namespace testing_support
