// What the account tests share: one fake account service per test program,
// the launcher's start options pointed at it with short durations, the
// headless application with the router, calls as the page makes them, and
// looks at the log, the queued reports and the settings.
#pragma once

#include "app/cache.hpp"
#include "app/context.hpp"
#include "app/program/router.hpp"
#include "app/program/start_options.hpp"

#include "account_service.hpp"
#include "prelude.hpp"
#include "support/headless_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace account_test {

// A local port that nobody listens on.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}


using namespace std::chrono_literals;
using shell::Json;
using testing_support::SharedShell;

inline const bool kInWorkingFolder = (testing_support::working_folder(), true);

// Durations short enough for tests; the pauses keep their proportions.
inline launcher::AccountTimes quick_times() {
  launcher::AccountTimes t;
  t.attempt_limit = 3000ms;
  t.connect_timeout = 2000ms;
  t.request_timeout = 2000ms;
  t.retry_base = 20ms;
  t.long_retry_base = 80ms;
  t.sign_in_deadline = 2500ms;
  t.auth_deadline = 2500ms;
  t.qr_first_poll = 50ms;
  t.qr_poll_interval = 150ms;
  return t;
}

inline fakes::FakeAccountService& account_service() {
  static auto* service = new fakes::FakeAccountService();
  return *service;
}

// The start options with the account service at `base` and these durations.
inline void start_with(launcher::AccountTimes times, std::string base = account_service().url()) {
  auto options = testing_support::start_options();
  options.services.account = std::move(base);
  options.account_times = times;
  launcher::apply_start_options(std::move(options));
}

// The shared application (with the router), its handle set in the context.
inline shell::headless::Running& app() { return SharedShell::get(); }
inline shell::headless::Recorder& recorder() { return SharedShell::recorder(); }

inline shell::headless::Reply call(const std::string& command, Json args = Json::object(),
                                   std::chrono::milliseconds timeout = 20s) {
  return shell::headless::invoke_wait(app().handle(), command, std::move(args), {}, timeout);
}

// Whether a line holding `needle` was logged as a reported failure: such a
// line ends with the source position (" at app\login\...") that log_and_report
// adds to the text it queues for the report service.
inline bool reported(const testing_support::LogCapture& log, const std::string& needle) {
  for (const auto& line : log.matching(needle)) {
    if (line.find(" at app\\login\\") != std::string::npos) return true;
  }
  return false;
}

// The names of the events recorded since `mark`, in order.
inline std::vector<std::string> events_since(std::size_t mark) {
  std::vector<std::string> out;
  for (const auto& e : recorder().events()) {
    if (e.seq >= mark) out.push_back(e.event);
  }
  return out;
}

// Nobody signed in, nothing remembered, no sign-in keys in the settings.
inline void signed_out() {
  launcher::clear_user_state();
  for (const char* key : {"user_name", "user_token", "USER_INFO"}) launcher::cache_remove(key);
  (void)launcher::cache_save();
}

}  // namespace account_test
