// Error reports: the queue, the report task and the report service protocol.
#include "app/report.hpp"

#include "app/report_task.hpp"
#include "app/service_addresses.hpp"
#include "base/crypto.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/working_dir.hpp"
#include "launcher/build_settings.hpp"
#include "platform/device.hpp"
#include "platform/http.hpp"
#include "platform/url.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>

namespace launcher {

// Gives json::read the key for each member of the struct; parse_generate_reply reads the service's
// answer through this schema and the next one, so a renamed key must be changed here.
template <>
struct json::Schema<report::MsgFormData> {
  static constexpr std::string_view name = "MsgFormData";
  static auto fields() {
    return std::tuple{json::required("key", &report::MsgFormData::key),
                      json::required("value", &report::MsgFormData::value)};
  }
};

template <>
struct json::Schema<report::MsgGenClientReportResp> {
  static constexpr std::string_view name = "MsgGenClientReportResp";
  static auto fields() {
    return std::tuple{json::required("url", &report::MsgGenClientReportResp::url),
                      json::required("form_datas", &report::MsgGenClientReportResp::form_datas)};
  }
};

namespace report {
namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// A response body as text; one that is not UTF-8 counts as empty.
std::string body_text(const std::string& body) { return text::valid_utf8(body) ? body : std::string(); }

// The shortest decimal text of a double that reads back as the same value,
// written out in positional form (no exponent): 0.1, 1.5, 100000000000000000000.
std::string shortest_decimal(double v) {
  // -0.0 compares equal to 0, so the sign has to be asked for separately.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double. The scientific form is chosen because it gives digits and exponent apart, which the
  // rest of the function puts together again without an exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);   // [-]d[.ddd]e[+-]xx
  bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  // stoi accepts the sign and the leading zero of the exponent: "+20" gives 20, "-01" gives -1.
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // value = 0.digits * 10^(exponent + 1)
  int point = exponent + 1;
  std::string out;
  // The value is below 1: 0.00012 arrives as 1.2e-04, so digits is "12" and point is -3, which
  // puts three zeros after "0." and gives "0.00012".
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // No fraction is left, so the digits are filled up with zeros and no ".0" is added: 1e+20 has
    // one digit and point 21, which appends 20 zeros.
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 1.25e+01 has digits "125" and point 2, which gives
    // "12.5".
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

// The form of a scalar inside a signature text.
std::string scalar_form(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // An integer beyond the signed 64-bit range goes through double and loses digits:
      // 9223372036854775808 is written as "9223372036854776000".
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(u);
      return shortest_decimal(static_cast<double>(u));
    }
    case Json::value_t::number_float: return shortest_decimal(v.get<double>());
    case Json::value_t::string: return v.get<std::string>();
    // flatten_form_value handles null, arrays and objects before it calls this function, so they
    // do not get here.
    default: return {};
  }
}

// ---------------------------------------------------------------------------
// The process's reporter
// ---------------------------------------------------------------------------

Guarded<ProcessSources>& process_sources() {
  // Allocated and never deleted, so that a report made while the process exits still finds its
  // sources.
  static auto* sources = new Guarded<ProcessSources>();
  return *sources;
}

// Builds the options of the process's reporter. Address and account are functions that look up the
// sources at each call, so set_process_sources also takes effect once the reporter exists.
Options global_options() {
  namespace fs = std::filesystem;
  Options o;
  o.report_url = [] {
    // The function is copied and the lock ends with this statement, so the source runs without the
    // lock held and may itself call set_process_sources.
    auto url = process_sources().lock()->report_url;
    return url ? url() : get_report_url();
  };
  o.account = []() -> std::optional<std::string> {
    auto account = process_sources().lock()->account;
    return account ? account() : std::nullopt;
  };
  // This path is fixed when the options are built, while the path of the device id is put together
  // when the id is first asked for.
  o.log_file = fs::path(working_dir()) / "Logs" / "console.log";
  o.device_id = [] { return platform::device::device_uuid(fs::path(working_dir()) / "Cache" / "device_id"); };
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces
// ---------------------------------------------------------------------------

std::vector<std::string> read_last_lines(const std::filesystem::path& file, std::size_t count) {
  std::vector<std::string> newest_first;
  if (count == 0) return {};
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // Seeking to the end gives the size to read back from; a file that cannot seek, such as a pipe,
  // fails here and gives no lines.
  off_t pos = ::lseek(fd, 0, SEEK_END);
  if (pos < 0) {
    ::close(fd);
    return {};
  }
  // Stores one whole line. A skipped line does not count towards `count`, so the reading goes
  // further back to make up for it. The "\r" is dropped only from a line that "\n" ended.
  auto take = [&](std::string line, bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    if (text::valid_utf8(line)) newest_first.push_back(std::move(line));
  };
  std::string pending;       // the bytes of a line whose start is not read yet
  bool at_end = true;        // the next piece cut off is the one after the last "\n"
  char buf[8192];
  bool complete = true;      // reached the start of the file
  while (pos > 0 && newest_first.size() < count) {
    // The last piece read is the short one at the start of the file: for 10000 bytes the first
    // turn reads from offset 1808 to the end, the second reads the 1808 bytes before that.
    auto len = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(sizeof buf)));
    pos -= static_cast<off_t>(len);
    ssize_t got = ::pread(fd, buf, len, pos);
    // A short read counts as a failure too, for example when the file was cut shorter in the
    // meantime: the bytes would no longer join up with those in pending.
    if (got != static_cast<ssize_t>(len)) {
      complete = false;   // a read failure ends the reading; the lines so far stay
      break;
    }
    // The older bytes go in front of the unfinished line. UTF-8 is checked on whole lines only, so
    // a character split between two pieces is joined again before the check.
    pending.insert(0, buf, len);
    // Cuts lines off the back, newest first. With "a\nb\n" the first cut gives the empty piece
    // after the last "\n", the second gives "b", and "a" stays in pending because no "\n" stands
    // before it.
    for (auto nl = pending.rfind('\n'); nl != std::string::npos && newest_first.size() < count;
         nl = pending.rfind('\n')) {
      std::string line = pending.substr(nl + 1);
      pending.resize(nl);
      if (at_end) {
        at_end = false;
        // An empty piece here means that the file ends with "\n"; it is no line and must not use
        // up one of the `count` places.
        if (!line.empty()) take(std::move(line), false);   // a last line without a line end
      } else {
        take(std::move(line), true);
      }
    }
  }
  ::close(fd);
  // pos is lowered before the read, so it is 0 even when reading the first piece of the file
  // failed; `complete` tells the two cases apart and keeps half a line out of the result.
  if (complete && pos == 0 && newest_first.size() < count) {
    // The first line of the file.
    if (at_end) {
      // No "\n" was found in the whole file: its content is one unended line, and an empty file
      // gives none.
      if (!pending.empty()) take(std::move(pending), false);
    } else {
      take(std::move(pending), true);
    }
  }
  return {newest_first.rbegin(), newest_first.rend()};
}

// One matching word is enough, wherever it stands in the message: "Panic in worker" gives
// "exception". The result goes into the request, the file name and the kind line of the report.
std::string report_kind(std::string_view message) {
  // Lower-casing ASCII letters is enough: no other character lowers into a
  // letter of these words.
  const std::string lower = text::ascii_lower(message);
  for (std::string_view word : {"panic", "exception", "崩溃", "crash"}) {
    if (lower.find(word) != std::string::npos) return "exception";
  }
  return "error";
}

std::string format_report_time(std::uint64_t time_ms) {
  // Up to the end of year 262142, as far as the calendar reaches.
  constexpr std::uint64_t kLastMs = 8210266876799999ull;
  // The replacement also keeps the year within what the calendar fields can hold.
  if (time_ms > kLastMs) time_ms = now_epoch_ms();
  auto secs = static_cast<std::time_t>(time_ms / 1000);
  std::tm tm{};
  // gmtime_r fills the caller's own buffer, so reports formatted on several threads do not disturb
  // one another.
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0. 1714566896789 gives "2024-05-01 12:34:56.789"; a
  // remainder of 5 ms is padded to ".005".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<long long>(tm.tm_year) + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, time_ms % 1000);
}

std::string report_file_text(const ReportEntry& entry, std::string_view device_id, std::string_view kind) {
  std::string out;
  out += format_report_time(entry.time_ms) + "\n";
  out += std::string(device_id) + "\n";
  out += std::string("类型: ") + (kind == "exception" ? "异常" : "错误") + "\n";
  // The message is written as it is, so one with line breaks takes up several lines of the file.
  out += entry.message + "\n";
  for (const auto& line : entry.log_lines) out += line + "\n";
  return out;
}

// The time is cut to whole seconds: kind "error" at 1714566896789 without an account gives
// "error-1714566896.txt". send_report passes "unknown" when there is no account.
std::string report_file_name(std::string_view account, std::string_view kind, std::uint64_t time_ms) {
  auto secs = std::to_string(time_ms / 1000);
  if (account.empty()) return fmt::format("{}-{}.txt", kind, secs);
  return fmt::format("{}-{}-{}.txt", account, kind, secs);
}

// The signature text of one member: scalars as key|value|, null as key|null|,
// arrays as key| and then each element numbered from 1, objects as their
// members in byte order of the names (nested keys joined with ".").
std::string flatten_form_value(std::string_view key, const Json& value) {
  std::string k(key);
  switch (value.type()) {
    case Json::value_t::null: return k + "|null|";
    case Json::value_t::array: {
      std::string out = k + "|";
      std::size_t i = 0;
      for (const auto& e : value) {
        // Numbering starts at 1: ["x","y"] under "args" gives "args|args.1|x|args.2|y|", and an
        // empty array gives just "args|".
        std::string sub = k + "." + std::to_string(++i);
        if (e.is_null()) {
          out += sub + "|null|";
        } else if (e.is_array() || e.is_object()) {
          // The name is written here, and the call writes it once more when the element is itself
          // an array: [[1]] under "a" gives "a|a.1|a.1|a.1.1|1|". For an object element the call
          // writes only the names of its members, as in "a.1|a.1.x|1|".
          out += sub + "|" + flatten_form_value(sub, e);
        } else {
          out += sub + "|" + scalar_form(e) + "|";
        }
      }
      return out;
    }
    case Json::value_t::object: {
      std::vector<std::string> names;
      for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
      std::sort(names.begin(), names.end());   // byte order
      std::string out;
      // An empty key marks the top level, whose members get no leading "."; an empty object adds
      // nothing to the text.
      for (const auto& m : names) out += flatten_form_value(k.empty() ? m : k + "." + m, value.at(m));
      return out;
    }
    default: return k + "|" + scalar_form(value) + "|";
  }
}

std::string build_report_sign_key() {
  // sizeof counts the closing zero byte of the literal, so 10 stands for 9 characters. The checks
  // hold the key at 9 + 9 + 2 = 20 characters when the build settings change.
  static_assert(sizeof(build::kReportSignKeyA) == 10, "the first piece of the report signing key has 9 characters");
  static_assert(sizeof(build::kReportSignKeyB) == 10, "the second piece of the report signing key has 9 characters");
  static_assert(sizeof(build::kReportSignKeyC) == 3, "the last piece of the report signing key has 2 characters");
  std::string key;
  key.reserve(20);
  key += build::kReportSignKeyA;
  key += build::kReportSignKeyB;
  key += build::kReportSignKeyC;
  return key;
}

// The names are sorted while flattening, so the order of the members in the request does not
// matter: args, func_name and req_time are signed as
// "args|args.1|launcher|...|func_name|auto_bug_report|req_time|1714566900", directly followed by
// the key.
std::string report_sign(const Json& request) {
  std::string text = flatten_form_value("", request);
  // Removes a single "|": a text ending in an empty value, "k||", keeps its first one.
  if (!text.empty() && text.back() == '|') text.pop_back();
  return md5_hex(text + build_report_sign_key());
}

// Two times go in: req_time is the moment of sending, as a number, while the second argument is
// the moment the report was made, as a string. The ordered type keeps the members in the body in
// the order they are set here.
nlohmann::ordered_json build_generate_request(std::uint64_t now_ms, std::uint64_t entry_time_ms, std::string_view kind,
                                              std::string_view account_or_device) {
  nlohmann::ordered_json req;
  req["req_time"] = static_cast<std::uint32_t>(now_ms / 1000);
  req["func_name"] = "auto_bug_report";
  req["args"] = {"launcher", std::to_string(entry_time_ms / 1000), std::string(kind), std::string(account_or_device)};
  return req;
}

Outcome<MsgGenClientReportResp> parse_generate_reply(std::string_view body) {
  return json::read<MsgGenClientReportResp>(body);
}

// ---------------------------------------------------------------------------
// Reporter
// ---------------------------------------------------------------------------

Reporter::Reporter(Options options) : options_(std::move(options)) {}

// The constructor is private, which rules out make_shared. A Reporter has to be owned by a
// shared_ptr, because start() calls shared_from_this.
std::shared_ptr<Reporter> Reporter::create(Options options) {
  return std::shared_ptr<Reporter>(new Reporter(std::move(options)));
}

// call_once lets several threads ask at the same time; the others wait for the first. If the
// source throws, the flag stays unset and the next call asks again. The string is not written
// afterwards, so the reference stays valid as long as the reporter does.
const std::string& Reporter::device_id() {
  std::call_once(device_once_, [this] { device_id_ = options_.device_id ? options_.device_id() : std::string(); });
  return device_id_;
}

std::vector<ReportEntry> Reporter::pending() const {
  auto q = pending_.lock_ignoring_poison();
  return {q->begin(), q->end()};
}

bool Reporter::reported(const std::string& digest) const { return reported_.lock_ignoring_poison()->contains(digest); }

void Reporter::report_error(const std::string& message) {
  try {
    auto digest = md5_hex(message);
    // A quick way out before the log is read; a message that is still queued is found further
    // down, under the lock.
    if (reported(digest)) return;
    // Once reporting has stopped for good nothing drains the queue any more:
    // a new report would only grow it. It is not queued, but the log still
    // says that the task runs no more and that nobody took the wake-up.
    if (stopped()) {
      start();
      if (!trigger_.send(std::monostate{})) log::warn(kTarget, "发送立即上报触发信号失败: SendError(())");
      return;
    }
    ReportEntry entry;
    entry.message = message;
    entry.digest = digest;
    std::error_code ec;
    if (std::filesystem::exists(options_.log_file, ec)) {
      // Writes out buffered records first, so that the lines read next include what was logged
      // just before the failure.
      log::flush();
      entry.log_lines = read_last_lines(options_.log_file, kLogLines);
    }
    entry.time_ms = now_epoch_ms();
    bool queued = false;
    {
      // Search and insertion share one lock, so two threads reporting the same message cannot both
      // queue it. The log was read before, so file access does not hold up other users of the
      // queue, and the lock is released before start() and the wake-up.
      auto q = pending_.lock_ignoring_poison();
      bool found = std::any_of(q->begin(), q->end(), [&](const ReportEntry& e) { return e.digest == digest; });
      if (!found) {
        q->push_back(std::move(entry));
        queued = true;
      }
    }
    start();
    if (!queued) return;
    // A lost wake-up only delays the report: the entry stays queued and the task also looks at the
    // queue on every tick.
    if (!trigger_.send(std::monostate{})) log::warn(kTarget, "发送立即上报触发信号失败: SendError(())");
  } catch (...) {
    // A report must never fail its caller (it may be the crash hook).
  }
}

void Reporter::stop() {
  // The flag must be set before the wake-up, or the woken task could find reporting still running
  // and go back to waiting.
  stopped_ = true;
  trigger_.send(std::monostate{});
}

namespace {
// The task keeps its reporter alive.
rt::Task<void> run_reporter(std::shared_ptr<Reporter> self) { co_await self->run(); }
}  // namespace

void Reporter::start() {
  bool expected = false;
  // The exchange is atomic, so of several threads calling at once exactly one spawns the task.
  if (!started_.compare_exchange_strong(expected, true)) {
    log::info(kTarget, "上报任务已启动，直接返回");
    return;
  }
  // The task receives its own shared_ptr, so the reporter cannot be destroyed while run() is using
  // it.
  rt::spawn(run_reporter(shared_from_this()));
}

namespace {
// Wraps recv() in a task without a result, as the tick is, and leaves what was received in `out`.
// An `out` still empty afterwards tells run() that no wake-up came.
rt::Task<void> receive_trigger(rt::BroadcastReceiver<std::monostate>& rx,
                               std::optional<rt::BroadcastItem<std::monostate>>& out) {
  out = co_await rx.recv();
}
}  // namespace

// Each turn waits for a tick or a wake-up and then deals with at most one entry. Because
// send_next_report is awaited, reports go out one after another; a backlog without new wake-ups
// shrinks by one per tick, 3000 ms by default.
rt::Task<void> Reporter::run() {
  log::info(kTarget, "启动上报任务");
  auto rx = trigger_.subscribe();
  rt::Interval interval(options_.tick);
  // A wake-up that arrived together with a tick: the tick was taken, the
  // wake-up is served on the next turn without waiting.
  bool carried = false;
  for (;;) {
    if (stopped()) {
      log::error(kTarget, "上报任务已停止，不再处理错误上报");
      co_return;
    }
    if (carried) {
      carried = false;
    } else {
      // Declared before the trigger task, which writes into it by reference, so it outlives that
      // task.
      std::optional<rt::BroadcastItem<std::monostate>> item;
      auto tick = interval.tick();
      auto trigger = receive_trigger(rx, item);
      int which = co_await rt::first_of(std::move(tick), std::move(trigger));
      // A closed channel is only logged; the turn goes on and sends the next report all the same.
      if (item && std::holds_alternative<rt::Closed>(*item)) {
        log::warn(kTarget, "接收上报触发信号失败: Closed");
      } else if (which == 0 && item) {
        carried = true;
      }
      // Back to the top of the loop, where the stop is logged and the task ends, so no further
      // entry is taken off the queue.
      if (stopped()) continue;   // stopped from outside while waiting
    }
    co_await send_next_report();
  }
}

bool Reporter::wait_until_sent(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      auto q = pending_.lock_ignoring_poison();
      // Both are read under the queue's lock. send_next_report takes an entry off and raises
      // sending_ under the same lock, so an entry on its way is seen in one place or the other.
      if (q->empty() && sending_.load() == 0) return true;
    }
    // Checked after the queue, so even a limit of 0 looks once, and a stopped reporter with an
    // empty queue still answers true. A stop with entries left answers false at once, as nothing
    // will send them.
    if (stopped() || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

rt::Task<void> Reporter::send_next_report() {
  std::optional<ReportEntry> entry;
  {
    auto q = pending_.lock();
    if (q->empty()) co_return;
    entry = std::move(q->front());
    q->pop_front();
    // Raised before the lock is released; otherwise wait_until_sent could see an empty queue and
    // no send under way while this entry is still unsent.
    ++sending_;
  }
  // Counted while it is dealt with, whichever way this ends.
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{sending_};
  // Checked again because a message can be queued twice: while its first report is being sent it
  // is neither in the queue nor in reported_, so report_error accepts it once more. After a
  // delivery the second entry is dropped here.
  if (reported(entry->digest)) {
    log::info(kTarget, "不上报: {}", entry->digest);
    co_return;
  }
  auto result = co_await send_report(*entry);
  if (result) co_return;
  const std::string& t = result.error().text;
  log::error(kTarget, "单个上报失败: {}", t);
  // Must match the text send_report returns for status 429 of the upload. Other failures do not
  // put the entry back.
  if (t == "RATE_LIMIT") {
    log::warn(kTarget, "遇到429限流，延迟上报");
    // Goes to the back, so other reports get their turn first. It is queued before the pause, so
    // wait_until_sent keeps counting it as unsent.
    pending_.lock()->push_back(std::move(*entry));
    // run() awaits this function, so the pause holds back all reports, and wake-ups do not shorten
    // it.
    co_await rt::sleep_for(options_.rate_limit_pause);
    co_return;
  }
  // Looks for the words send_report puts into its error for a 404 or 5xx upload answer, so the two
  // texts must change together. send_report has set the flag by then; setting it again does no
  // harm.
  if (t.find("已停止上报任务") != std::string::npos) {
    log::error(kTarget, "上报任务已停止: {}", t);
    stopped_ = true;
  }
}

// g++ 12 mistakes the run time's frame allocator for a mismatched delete in
// this coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<Outcome<void>> Reporter::send_report(const ReportEntry& entry) {
  const std::string kind = report_kind(entry.message);
  auto account = options_.account ? options_.account() : std::nullopt;

  // Step 1: ask for an upload address.
  auto request = build_generate_request(now_epoch_ms(), entry.time_ms, kind, account ? *account : device_id());
  platform::http::Request generate;
  generate.method = "POST";
  // Signature and body come from the same request object; building it a second time could give
  // another req_time and a signature that does not fit the body.
  generate.url = options_.report_url() + "?sign=" + report_sign(Json(request));
  generate.headers = {{"Content-Type", "application/json"}};
  generate.body = request.dump();
  generate.timeout = options_.request_timeout;
  auto answer = co_await platform::http::send(std::move(generate));
  if (!answer) co_return fail(ErrorKind::Other, "发送生成上报URL请求失败: " + answer.error().text);
  // A refusal in this step, 429 included, is an ordinary failure: the digest is not recorded, so
  // the same message can be queued again later.
  if (answer->status < 200 || answer->status > 299) {
    co_return fail(ErrorKind::Other, "生成上报URL失败，状态码: " + platform::http::status_text(answer->status) + ", 响应: " +
                              body_text(answer->body));
  }
  auto ticket = parse_generate_reply(answer->body);
  if (!ticket) co_return fail(ErrorKind::Other, "解析生成上报URL响应失败: " + ticket.error().text);

  // Step 2: the upload.
  auto upload_account = options_.account ? options_.account() : std::nullopt;
  std::string file_name = report_file_name(upload_account ? *upload_account : "unknown", kind, entry.time_ms);
  // The address comes from the service's answer and is checked before anything is sent to it.
  auto upload_address = platform::url::read_web(ticket->url);
  if (!upload_address) {
    co_return fail(ErrorKind::Other, "发送错误上报请求失败: 上报地址必须使用 http 或 https 协议");
  }
  platform::http::Request upload;
  upload.method = "POST";
  upload.url = std::move(upload_address->text);
  upload.timeout = options_.request_timeout;
  // The service's own fields come first, in the order it gave them, and the report file is the
  // last part of the form.
  for (auto& field : ticket->form_datas) upload.form.push_back(platform::http::FormPart::text(field.key, field.value));
  upload.form.push_back(
      platform::http::FormPart::file("file", file_name, "text/plain", report_file_text(entry, device_id(), kind)));
  auto sent = co_await platform::http::send(std::move(upload));
  if (!sent) co_return fail(ErrorKind::Other, "发送错误上报请求失败: " + sent.error().text);

  const int status = sent->status;
  const std::string body = body_text(sent->body);
  if (status >= 200 && status <= 299) {
    // From now on report_error drops this message for as long as the process runs.
    reported_.lock()->insert(entry.digest);
    log::info(kTarget, "错误上报成功: {}", entry.digest);
    co_return Outcome<void>{};
  }
  // These answers end reporting for the whole process, not just for this entry; what is still
  // queued stays there unsent.
  if (status == 404 || status >= 500) {
    stopped_ = true;
    log::error(kTarget, "错误上报失败，状态码: {}，停止上报任务。响应: {}", platform::http::status_text(status), body);
    co_return fail(ErrorKind::Other, "错误上报失败，状态码: " + platform::http::status_text(status) + "，已停止上报任务");
  }
  if (status == 429) {
    log::warn(kTarget, "错误上报失败，状态码: 429 (Too Many Requests)，将延迟上报。响应: {}", body);
    co_return fail(ErrorKind::Other, "RATE_LIMIT");
  }
  // Any other status, such as 403, counts as final for this message: its digest is recorded as if
  // it had been delivered, so it is not tried again.
  reported_.lock()->insert(entry.digest);
  log::warn(kTarget, "错误上报失败，状态码: {}，丢弃该错误。响应: {}", platform::http::status_text(status), body);
  co_return fail(ErrorKind::Other, "错误上报失败，状态码: " + platform::http::status_text(status) + "，已丢弃");
}
#pragma GCC diagnostic pop

Reporter& global_reporter() {
  // Never destroyed: reports may arrive while the process exits.
  static std::shared_ptr<Reporter>* reporter = new std::shared_ptr<Reporter>(Reporter::create(global_options()));
  return **reporter;
}

// Replaces both sources together under the lock, so one left empty here falls back to the default
// even if it was set before.
void set_process_sources(ProcessSources sources) { *process_sources().lock() = std::move(sources); }

}  // namespace report

void report_error(const std::string& message) { report::global_reporter().report_error(message); }

void start_report_task() { report::global_reporter().start(); }

bool send_queued_reports(std::chrono::milliseconds limit) {
  // Every queued report has started the task (report_error starts it).
  return report::global_reporter().wait_until_sent(limit);
}

// Reads the wall clock, which can jump when the system time is changed; wait_until_sent measures
// its limit with the steady clock instead.
std::uint64_t now_epoch_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void log_and_report(std::string_view target, const std::string& message, std::source_location where) {
  // Logged first, so that the log lines report_error attaches can include this record. `where` is
  // passed on to name the caller's location rather than this line.
  log::error_at(target, message, where);
  report_error(message);
}

}  // namespace launcher
