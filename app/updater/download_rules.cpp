/*
 * Makes the decisions of a file download without touching network or disk: how entries are grouped
 * and planned, how a URL is written, what an HTTP answer means for the bytes already held, and how
 * progress is counted and put into text. For an answer to a ranged request, next_step relies on
 * decide_answer, which reads the range through content_range_start. Received bytes flow through
 * count_received into a DownloadProgress whose atomic counters may be shared between threads. An
 * EntryCount is plain data, so calls for one entry must not overlap.
 */
#include "app/updater/download_rules.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace launcher {

// Deals the entries out in turn: five entries in two groups give 0, 2, 4 and 1, 3. With more
// groups than entries some groups stay empty. A group_count of 0 is taken as 1.
std::vector<std::vector<FileInfo>> split_into_groups(std::vector<FileInfo> entries, GroupLimits limits) {
  if (entries.empty()) return {};
  const std::size_t count = std::max<std::size_t>(limits.group_count, 1);
  std::vector<std::vector<FileInfo>> groups;
  if (entries.size() <= limits.single_group_limit || count == 1) {
    groups.push_back(std::move(entries));
    return groups;
  }
  groups.resize(count);
  for (auto& g : groups) g.reserve(entries.size() / count + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) groups[i % count].push_back(std::move(entries[i]));
  return groups;
}

// A size of 0 alone does not create an empty file; the md5 must equal kEmptyMd5 too, or the entry
// is skipped.
EntryPlan plan_entry(const FileInfo& entry) {
  if (entry.origin_size != 0) return EntryPlan::Download;
  return entry.md5 == kEmptyMd5 ? EntryPlan::CreateEmpty : EntryPlan::Skip;
}

std::string file_url(std::string_view base_url, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(base_url);
  out.push_back('/');
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    // '/' stays, so folders in the name remain path segments. '%' is encoded, so a name that holds
    // "%20" is sent as "%2520". Bytes from 0x7F up are escaped one by one.
    bool encode = c <= 0x20 || c >= 0x7F || std::string_view("\"#%<>?[\\]^`{|}").find(ch) != std::string_view::npos;
    if (!encode) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::optional<std::chrono::milliseconds> retry_wait(std::uint32_t failed, const RetryPolicy& policy) {
  return policy.wait(failed);
}

bool stops_the_run(ErrorKind kind) { return kind == ErrorKind::NoSpace || kind == ErrorKind::AccessDenied; }

std::string retry_warning(std::string_view url, std::uint32_t failed, std::chrono::milliseconds wait,
                          std::string_view error, const RetryPolicy& policy) {
  return fmt::format("下载 {} 失败({}/{}), {}ms 后重试: {}", url, failed, policy.retries, wait.count(), error);
}

std::string pause_break_note(std::string_view url, std::string_view error) {
  return fmt::format("下载 {} 暂停时连接中断, 继续下载: {}", url, error);
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  constexpr std::string_view unit = "bytes ";
  if (value.size() < unit.size()) return std::nullopt;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != unit[i]) return std::nullopt;
  }
  value.remove_prefix(unit.size());
  auto digits_end = [](std::string_view s, std::size_t from) {
    while (from < s.size() && s[from] >= '0' && s[from] <= '9') ++from;
    return from;
  };
  std::size_t first_end = digits_end(value, 0);
  if (first_end == 0 || first_end >= value.size() || value[first_end] != '-') return std::nullopt;
  std::size_t last_end = digits_end(value, first_end + 1);
  if (last_end == first_end + 1 || last_end >= value.size() || value[last_end] != '/') return std::nullopt;
  std::string_view total = value.substr(last_end + 1);
  if (total != "*" && (total.empty() || digits_end(total, 0) != total.size())) return std::nullopt;
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + first_end, first);
  // The characters are known to be digits by now, so what can still fail is a number too large for
  // 64 bits.
  if (ec != std::errc() || end != value.data() + first_end) return std::nullopt;
  return first;
}

// A 206 is appended only when it starts exactly at offset: with 100 bytes held, a range from 90
// would repeat ten of them. A 200 at offset 0 falls through to Refetch.
AnswerAction decide_answer(int status, std::uint64_t offset, std::optional<std::string_view> content_range) {
  if (status == 206) {
    auto start = content_range ? content_range_start(*content_range) : std::nullopt;
    return start && *start == offset ? AnswerAction::Append : AnswerAction::Refetch;
  }
  if (status == 200 && offset > 0) return AnswerAction::Restart;
  return AnswerAction::Refetch;
}

HeadStep next_step(FileRequest request, int status, std::uint64_t offset,
                   std::optional<std::string_view> content_range, bool encoded) {
  // A request for the whole file ends in Restart or Refuse, so AskWhole cannot follow itself
  // endlessly.
  if (request == FileRequest::Whole) return refetch_answer_usable(status) ? HeadStep::Restart : HeadStep::Refuse;
  switch (decide_answer(status, offset, content_range)) {
    // A range of an encoded answer counts encoded bytes, which need not line up with the offset of
    // the bytes held.
    case AnswerAction::Append: return encoded && offset > 0 ? HeadStep::AskWhole : HeadStep::Append;
    case AnswerAction::Restart: return HeadStep::Restart;
    case AnswerAction::Refetch: break;
  }
  return HeadStep::AskWhole;
}

std::optional<std::string> request_range(FileRequest request, std::uint64_t offset) {
  if (request == FileRequest::Whole) return std::nullopt;
  return std::to_string(offset) + "-";
}

// Text that does not start with a quote passes as a date without being parsed as one. A quoted tag
// needs both quotes and no quote or space between them.
bool usable_validator(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.starts_with("W/")) return false;
  for (char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  if (value.front() != '"') return true;   // a date
  return value.size() >= 2 && value.back() == '"' &&
         value.substr(1, value.size() - 2).find_first_of("\" ") == std::string_view::npos;
}

std::optional<std::string> resume_validator(std::optional<std::string_view> etag,
                                            std::optional<std::string_view> last_modified, bool encoded) {
  if (encoded) return std::nullopt;
  if (etag) {
    // An ETag that is present but unusable ends the search; Last-Modified is not tried. The test
    // for the quote is needed because usable_validator would take an unquoted tag for a date.
    if (etag->empty() || etag->front() != '"' || !usable_validator(*etag)) return std::nullopt;
    return std::string(*etag);
  }
  if (last_modified && !last_modified->empty() && last_modified->front() != '"' && usable_validator(*last_modified)) {
    return std::string(*last_modified);
  }
  return std::nullopt;
}

std::uint64_t DownloadProgress::elapsed_ms() const {
  auto d = std::chrono::steady_clock::now() - started_at;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// 1048576 bytes in 500 ms give 2048. Fractions are cut off, so 1000 bytes in a second give 0.
std::uint64_t speed_kib_per_s(std::uint64_t bytes, std::uint64_t ms) {
  if (ms == 0) return 0;
  double v = static_cast<double>(bytes) / (static_cast<double>(ms) / 1000.0) / 1024.0;
  if (!(v > 0)) return 0;
  // Converting a double beyond the integer's range is undefined, so it is capped before the cast.
  if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

namespace {

// Adds `n` bytes to the speed's window; true for the one caller that reports.
bool pace_report(DownloadProgress& p, std::uint64_t n, std::uint64_t now_ms) {
  p.window_bytes.fetch_add(n);
  std::uint64_t last = p.last_report_ms.load();
  // Another thread may have stored a later time than now_ms; without the first test the unsigned
  // subtraction would wrap and pass as a long wait.
  if (now_ms < last || now_ms - last < 1000) return false;
  // Only the caller that moves the report time on reports.
  if (!p.last_report_ms.compare_exchange_strong(last, now_ms)) return false;
  // The exchange reads and empties the window in one step, so bytes added meanwhile by other
  // threads fall into this window or the next and are not lost.
  p.speed_kbs.store(speed_kib_per_s(p.window_bytes.exchange(0), now_ms - last));
  return true;
}

}  // namespace

bool count_received(DownloadProgress& p, std::uint64_t n, std::uint64_t now_ms) {
  p.downloaded.fetch_add(n);
  return pace_report(p, n, now_ms);
}

// Counts just the bytes past counted_to and within cap, so a restarted file does not add the same
// bytes twice. With cap 1000 and counted_to 600, 300 bytes at 500 end at 800 and return 200. The
// inner min keeps at + n from wrapping.
std::uint64_t count_entry_bytes(EntryCount& entry, std::uint64_t at, std::uint64_t n) {
  const std::uint64_t end = std::min(entry.cap, at + std::min(n, std::numeric_limits<std::uint64_t>::max() - at));
  const std::uint64_t from = std::max(at, entry.counted_to);
  if (end <= from) return 0;
  entry.counted_to = end;
  return end - from;
}

bool count_received(DownloadProgress& p, EntryCount& entry, std::uint64_t at, std::uint64_t n,
                    std::uint64_t now_ms) {
  p.downloaded.fetch_add(count_entry_bytes(entry, at, n));
  // The speed takes the full n, since bytes fetched again were still received, while downloaded
  // grows by the new ones alone.
  return pace_report(p, n, now_ms);
}

std::string progress_text(const DownloadProgress& p) {
  return fmt::format(
      "{{\n"
      "                \"limit_kbps\": {},\n"
      "                \"total_size\": {},\n"
      "                \"downloaded\": {},\n"
      "                \"speed_kbs\": {},\n"
      "                \"complete\": {}\n"
      "            }}",
      p.limit_kbps.load(), p.total_size, p.downloaded.load(), p.speed_kbs.load(), p.complete.load());
}

std::string download_errors_text(std::size_t failed_count, std::string_view kind, std::string_view error) {
  auto quoted = [](std::string_view text) {
    // dump adds the quotes and escapes itself, so the format string has none around these values.
    // With replace, invalid UTF-8 in an error text becomes a replacement character instead of an
    // exception.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return fmt::format(R"({{"failed_count":{},"kind":{},"error":{}}})", failed_count, quoted(kind), quoted(error));
}

}  // namespace launcher
