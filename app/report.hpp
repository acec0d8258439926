// Error reports: every failure the player cannot fix is queued with the last
// lines of the log and sent to the report service by the report task.
#pragma once

#include "base/error.hpp"
#include "base/log.hpp"

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

namespace launcher {

// Queues one report of the message (a message already delivered or queued is
// dropped). Never fails and never waits on the network; callable from any
// thread, also before the window exists and from the crash hook.
void report_error(const std::string& message);

// Starts the report task once per process (later calls only log that it runs).
void start_report_task();

// Gives the queued reports a short, bounded chance to reach the report service
// before the process ends (after a panic at start-up): waits at most `limit`
// for the queue to empty. Answers true when nothing is left to send.
bool send_queued_reports(std::chrono::milliseconds limit);

// Milliseconds since 1970-01-01 00:00:00 UTC.
std::uint64_t now_epoch_ms();

// The common pattern of a reported failure: an error record of the message with
// the location suffix under `target`, then report_error(message).
void log_and_report(std::string_view target, const std::string& message,
                    std::source_location where = std::source_location::current());

inline std::string error_display(const std::error_code& e) { return e.message(); }
inline std::string error_display(const std::system_error& e) { return e.what(); }
inline std::string error_display(const std::string& e) { return e; }
inline std::string error_display(const Error& e) { return e.text; }

// Logs "context: error" at error level under "launcher_lib" and hands the error back.
template <class E>
E log_error_with(std::string_view context, E error) {
  if (log::enabled(log::Level::Error)) log::error("launcher_lib", "{}: {}", context, error_display(error));
  return error;
}

}  // namespace launcher
