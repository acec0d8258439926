// Interim report queue: reports are kept in memory until the report task and
// the report service client exist.
#include "app/report.hpp"

#include "app/log.hpp"

#include <chrono>
#include <mutex>
#include <vector>

namespace launcher {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_pending;
}  // namespace

void report_error(const std::string& message) {
  std::lock_guard lock(g_mutex);
  for (const auto& m : g_pending) {
    if (m == message) return;
  }
  g_pending.push_back(message);
}

void start_report_task() {}

std::uint64_t now_epoch_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void log_and_report(std::string_view target, const std::string& message, std::source_location where) {
  log::error_at(target, message, where);
  report_error(message);
}

}  // namespace launcher
