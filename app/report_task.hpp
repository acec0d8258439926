// The error report queue and the report task behind report_error(): the queue
// with its digest set, the wake-up channel, the task that sends one report per
// wake-up, and the two-step exchange with the report service (a signed request
// for an upload address, then a multipart upload of the report file).
//
// The process has one `Reporter` (global_reporter()); tests build their own with
// other addresses, paths and durations.
#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace launcher::report {

inline constexpr const char kTarget[] = "launcher_lib::report";
inline constexpr std::size_t kLogLines = 64;

struct ReportEntry {
  std::string message;
  std::string digest;                   // md5_hex of the message
  std::vector<std::string> log_lines;   // the last lines of the log, oldest first
  std::uint64_t time_ms = 0;            // when the report was made
};

struct Options {
  std::function<std::string()> report_url;                  // the step-1 address, read at every send
  std::function<std::optional<std::string>()> account;      // the signed-in player's account, if any
  std::filesystem::path log_file;                           // the launcher's log file
  std::function<std::string()> device_id;                   // asked once, then kept
  rt::Millis tick{3000};
  rt::Millis rate_limit_pause{9000};
  rt::Millis request_timeout{10000};
};

class Reporter : public std::enable_shared_from_this<Reporter> {
 public:
  static std::shared_ptr<Reporter> create(Options options);

  // Queues a report of the message (see report_error in report.hpp).
  void report_error(const std::string& message);
  // Starts the report task once; later calls only log that it runs.
  void start();

  // The task: one report per tick or wake-up until reporting stops for good.
  rt::Task<void> run();
  // Takes at most one entry off the queue and deals with it completely.
  rt::Task<void> send_next_report();
  // The two-step exchange for one entry.
  rt::Task<Outcome<void>> send_report(const ReportEntry& entry);

  // Ends reporting for good, as the service's stop answer does; the task ends
  // at its next wake-up, which this sends.
  void stop();

  // Waits, at most `limit`, until every queued report has been dealt with
  // (sent, dropped or put back after a refusal) or reporting has stopped.
  // Answers true when nothing is left to send. Not on a run-time thread.
  bool wait_until_sent(std::chrono::milliseconds limit) const;

  bool started() const { return started_.load(); }
  bool stopped() const { return stopped_.load(); }
  std::vector<ReportEntry> pending() const;
  bool reported(const std::string& digest) const;
  const std::string& device_id();

 private:
  explicit Reporter(Options options);

  Options options_;
  mutable Guarded<std::deque<ReportEntry>> pending_;
  mutable Guarded<std::set<std::string>> reported_;
  rt::BroadcastSender<std::monostate> trigger_{16};
  std::atomic<int> sending_{0};   // entries taken off the queue and not dealt with yet
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::once_flag device_once_;
  std::string device_id_;
};

// The process's reporter: the address and the account of its sources,
// "Logs/console.log" below the working directory and this machine's device UUID.
Reporter& global_reporter();

// Where the process's reporter sends and whose account it names, both asked
// at every report. The start-up gives them (start_options.hpp); until then, and
// for what it leaves empty, reports go to the report service's address
// (service_addresses.hpp) and name no account.
struct ProcessSources {
  std::function<std::string()> report_url;
  std::function<std::optional<std::string>()> account;
};
void set_process_sources(ProcessSources sources);

// ---- pieces, exposed for tests ------------------------------------------------

// The last `count` lines of a text file, oldest first, read from the end of the
// file: lines end at "\n" (a "\r" before it is dropped), a last line without a
// line end counts, lines that are not valid UTF-8 are skipped. A missing or
// unreadable file gives no lines.
std::vector<std::string> read_last_lines(const std::filesystem::path& file, std::size_t count);

// "exception" when the lower-cased message holds "panic", "exception", "崩溃"
// or "crash", else "error".
std::string report_kind(std::string_view message);

// "2024-05-01 12:34:56.789" (UTC); a time past the calendar's range gives the
// current time.
std::string format_report_time(std::uint64_t time_ms);

// The report file: time, device id, kind word, message and log lines, each
// line ended by "\n".
std::string report_file_text(const ReportEntry& entry, std::string_view device_id, std::string_view kind);

// "<account>-<kind>-<seconds>.txt", or "<kind>-<seconds>.txt" for an empty account.
std::string report_file_name(std::string_view account, std::string_view kind, std::uint64_t time_ms);

// The signature text of one member (see report.cpp for the rules).
std::string flatten_form_value(std::string_view key, const nlohmann::json& value);

// The 20-character signing key shared with the report service.
std::string build_report_sign_key();

// md5_hex of the flattened request (trailing "|" removed) followed by the key.
std::string report_sign(const nlohmann::json& request);

// The step-1 request: {"req_time":..,"func_name":"auto_bug_report","args":[..]}.
nlohmann::ordered_json build_generate_request(std::uint64_t now_ms, std::uint64_t entry_time_ms, std::string_view kind,
                                              std::string_view account_or_device);

// The service's answer to step 1: where to upload and the extra form fields.
struct MsgFormData {
  std::string key;
  std::string value;
};
struct MsgGenClientReportResp {
  std::string url;
  std::vector<MsgFormData> form_datas;
};
Outcome<MsgGenClientReportResp> parse_generate_reply(std::string_view body);

}  // namespace launcher::report
