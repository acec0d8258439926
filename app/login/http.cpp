/*
 * Sends an account request, retrying after any failure, and hands the reply's text to the caller's
 * parser. send_and_parse owns the loop, the pauses and the time limit of each attempt; run_attempt
 * makes one transfer, checks the encoding and calls the parser. The two share a flag that tells
 * the loop when a connection was closed, which selects the longer pause. The remaining functions
 * decide on pauses and failure kinds, or shorten and mask text before it reaches a log line.
 */
#include "app/login/http.hpp"

#include "app/report.hpp"
#include "app/service_addresses.hpp"
#include "app/translations.hpp"
#include "base/log.hpp"
#include "platform/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

namespace launcher {
namespace {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char kTarget[] = "launcher_lib::login::http";
constexpr std::chrono::seconds kKeepAlive{60};

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Keeps a failure description free of the request's address: the client's
// texts do not carry it, and should one ever do, its query goes.
std::string scrub(std::string description, std::string_view url) {
  // Only the part after '?' is searched for, so "failed: a=1" becomes "failed: ***" for an address
  // ending in "?a=1". An empty query must return early: find would match it at position 0 every
  // time and the loop would not end.
  auto q = url.find('?');
  if (q == std::string_view::npos) return description;
  std::string query(url.substr(q + 1));
  if (query.empty()) return description;
  for (std::size_t at; (at = description.find(query)) != std::string::npos;) description.replace(at, query.size(), "***");
  return description;
}

// The references point to parameters and locals of send_and_parse, so an attempt must not outlive
// that call. `n` counts from 0, and `broken_connection` carries a finding back to the loop beside
// the attempt's own result.
struct Attempt {
  const std::string& url;
  // Where the request may go, decided once for all its attempts.
  const Outcome<SecretRoute>& route;
  const std::string& path;
  int n = 0;
  bool verbose = false;
  const ReplyParse& parse;
  const AccountTimes& times;
  Clock::time_point start;
  bool* broken_connection = nullptr;
};

// What one attempt ends with: the parsed envelope (nothing), or the failure text.
rt::Task<Outcome<void>> run_attempt(Attempt a) {
  // The client of this attempt: its proxy, its limits, a connection of its own.
  static constexpr std::array<const char*, 3> kProxyLines = {
      "[HTTP] 第一次尝试：使用默认代理配置", "[HTTP] 第二次尝试：禁用所有代理（no_proxy）",
      "[HTTP] 第三次尝试：使用默认代理配置"};
  if (a.verbose) log::info(kTarget, "{}", kProxyLines[static_cast<std::size_t>(a.n) % 3]);
  // A refused route ends the attempt before any request is built.
  if (!a.route) {
    log_and_report(kTarget, "[HTTP] 创建Client失败: " + a.route.error().text);
    co_return fail(ErrorKind::Other, "创建HTTP客户端失败: " + a.route.error().text);
  }
  http::Request request;
  const std::string& sent_url = a.route->url;
  request.url = sent_url;   // the address as it was checked
  // A request in clear (to this machine, in test mode) never goes through a proxy.
  request.proxy = a.n == 1 || a.route->in_clear ? http::Proxy::none() : http::Proxy::system();
  request.connect_timeout = a.times.connect_timeout;
  request.timeout = a.times.request_timeout;
  request.fresh_connection = true;
  request.https_redirects_only = true;
  request.tcp_keepalive = kKeepAlive;
  // Stays empty until the head of the response arrives. It later gives the waiting time and
  // separates a transfer that never got an answer from one that broke off in the body.
  std::optional<Clock::time_point> head_at;
  request.on_head = [&head_at](const http::Response&) {
    head_at = Clock::now();
    return true;
  };

  const auto sent_at = Clock::now();
  auto sending = http::send(std::move(request));
  Outcome<http::Response> result = co_await std::move(sending);
  if (a.verbose) {
    // Without a head, the time up to the end of the failed transfer is measured instead.
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(head_at.value_or(Clock::now()) - sent_at);
    if (waited < a.times.slow_head) {
      log::info(kTarget, "[HTTP] DNS解析和连接建立耗时: {}ms", waited.count());
    } else {
      log::warn(kTarget, "[HTTP] DNS解析或连接建立耗时较长: {}ms, URL: {}", waited.count(), a.path);
    }
  }

  if (!result) {
    // The address that was sent comes from the route and may differ from the caller's, so the
    // queries of both are removed.
    std::string description = scrub(scrub(result.error().text, a.url), sent_url);
    if (head_at) {
      // The answer began and then broke off: its body could not be read.
      log_and_report(kTarget, fmt::format("[HTTP] 读取响应体失败: {}, URL: {}", description, a.path));
      co_return fail(ErrorKind::Other, "读取响应体失败: " + description);
    }
    log_and_report(kTarget, fmt::format("[HTTP] 发送请求失败: {}, URL: {}", description, a.path));
    // The failure kind selects the text and may set the flag; it does not decide whether to retry,
    // as the loop does that for every failed attempt. A transfer that broke off in the body has
    // already returned above and leaves the flag alone.
    const SendFailure failure = judge_send_failure(result.error().kind);
    if (failure.network) {
      if (failure.broken_connection) {
        *a.broken_connection = true;
        if (a.verbose) log::warn(kTarget, "[HTTP] 检测到连接中断错误（Broken Pipe），将在重试时使用更长的延迟");
      }
      co_return fail(ErrorKind::Other, "网络错误: " + description);
    }
    co_return fail(ErrorKind::Other, "请求失败: " + description);
  }

  const http::Response& response = *result;
  // A status outside 200 to 299 is logged but does not fail the attempt. The body still goes to
  // the parser, so a 500 reply with a readable envelope counts as received and the caller judges
  // its code.
  if (a.verbose) {
    std::string status = http::status_text(response.status);
    log::info(kTarget, "[HTTP] 收到响应，状态码: {}, URL: {}", status, a.path);
    if (response.status < 200 || response.status > 299)
      log::warn(kTarget, "[HTTP] HTTP状态码异常: {}, URL: {}", status, a.path);
  }

  std::string text;
  // Valid text is used as it is. An invalid body of up to 999 bytes goes on in its lossy form and
  // may still parse; from 1000 bytes the attempt fails.
  if (auto bad = text::utf8_error(response.body)) {
    std::string message = utf8_failure_message(*bad);
    std::string lossy = text::lossy_utf8(response.body);
    log_and_report(kTarget, fmt::format("[HTTP] {}，URL: {}，响应体长度: {}字节，使用lossy转换的前100字符: {}", message,
                                        a.path, response.body.size(), redacted_excerpt(lossy, 100)));
    if (response.body.size() > 999) co_return fail(ErrorKind::Other, "响应体编码错误: " + message);
    text = std::move(lossy);
  } else {
    text = response.body;
  }

  if (a.verbose) log::info(kTarget, "[HTTP] 请求完成，耗时: {}ms, URL: {}", ms_since(a.start), a.path);

  // The parser returns a message only on failure. On success it has already stored the envelope on
  // the caller's side, so the attempt itself returns no value.
  if (auto failure = a.parse(text)) {
    log_and_report(kTarget, fmt::format("[HTTP] JSON解析失败: {}, URL: {}, 响应内容前200字符: {}", *failure, a.path,
                                        redacted_excerpt(text, 200)));
    co_return fail(ErrorKind::Other, "JSON解析失败: " + *failure);
  }
  co_return Outcome<void>{};
}

}  // namespace

// `url` and `parse` are taken by value so that they live in this coroutine's frame through all
// waits, where the attempts refer to them.
rt::Task<Outcome<void>> send_and_parse(std::string url, bool verbose, ReplyParse parse) {
  const AccountTimes times = account_times();
  const std::string path = url_path_for_log(url);
  const auto route = secret_route(url);
  if (verbose) log::info(kTarget, "[HTTP] 开始请求: {}", path);
  const auto call_start = Clock::now();
  bool broken_connection = false;
  // The first attempt is not a retry, so the loop runs one time more than this number: with 2
  // retries, `n` takes 0, 1 and 2, with a pause before 1 and before 2.
  const int retries = static_cast<int>(times.retry_pauses(false).retries);

  for (int n = 0; n <= retries; ++n) {
    if (n > 0) {
      // The flag is read for this pause and cleared after it. Left set, one closed connection
      // would lengthen the later pauses too.
      auto delay = retry_delay(n, broken_connection, times);
      log::info(kTarget, "[HTTP] 第{}次重试，等待{}ms后重试: {}", n, delay.count(), path);
      co_await rt::sleep_for(delay);
      broken_connection = false;
    }
    const auto attempt_start = Clock::now();
    auto attempt = run_attempt(Attempt{url, route, path, n, verbose, parse, times, attempt_start, &broken_connection});
    auto outcome = co_await rt::with_deadline(times.attempt_limit, std::move(attempt));
    // There are two layers of result: an empty outer one means the attempt ran out of time, while
    // the inner one holds its success or failure text. After a timeout in the last attempt,
    // `continue` ends the loop and leads to the final report below.
    if (!outcome) {
      log_and_report(kTarget, fmt::format("[HTTP] 请求超时！耗时: {}ms, 尝试次数: {}, URL: {}", ms_since(attempt_start),
                                          n + 1, path));
      continue;
    }
    if (*outcome) {
      if (verbose)
        log::info(kTarget, "[HTTP] 请求处理完成，总耗时: {}ms, 尝试次数: {}, URL: {}", ms_since(call_start), n + 1, path);
      co_return Outcome<void>{};
    }
    if (n == retries) {
      log_and_report(kTarget, fmt::format("[HTTP] 请求失败，已重试{}次，总耗时: {}ms, URL: {}, 错误: {}", retries + 1,
                                          ms_since(call_start), path, outcome->error().text));
    }
  }
  // Reached however the last attempt failed. The detailed causes are already in the log, and the
  // caller gets one general text for all of them.
  log_and_report(kTarget, fmt::format("[HTTP] 请求最终失败，总耗时: {}ms, URL: {}", ms_since(call_start), path));
  co_return fail(ErrorKind::Other, translate("request_failed"));
}

std::string url_path_for_log(std::string_view url) {
  std::string_view chosen = url;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    chosen = rest.substr(slash);
  }
  if (auto q = chosen.find('?'); q != std::string_view::npos) return std::string(chosen.substr(0, q)) + "?***";
  return std::string(chosen);
}

// The loop takes its retry count from retry_pauses(false), while the wait may come from
// retry_pauses(true), so both schedules need a wait for every `n` up to that count.
std::chrono::milliseconds retry_delay(int n, bool after_broken_connection, const AccountTimes& times) {
  return times.retry_pauses(after_broken_connection).wait(static_cast<std::uint32_t>(n)).value();
}

// Kinds not listed leave both fields false, which gives the failure the general text and the
// ordinary pause.
SendFailure judge_send_failure(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Connect:
    case ErrorKind::TimedOut:
    case ErrorKind::Reset: return {.network = true, .broken_connection = false};
    case ErrorKind::Closed: return {.network = true, .broken_connection = true};
    default: return {};
  }
}

std::string utf8_failure_message(const text::Utf8Error& error) {
  std::string len = error.error_len ? "Some(" + std::to_string(*error.error_len) + ")" : std::string("None");
  return fmt::format("响应体不是有效的UTF-8编码，前{}字节有效，错误长度: {}", error.valid_up_to, len);
}

namespace {

// `text` with every run of seven or more ASCII digits replaced by "***".
std::string without_digit_runs(std::string_view text) {
  // Copies other characters one by one and judges each run of digits as a whole: "no 1234567 of
  // 123456" becomes "no *** of 123456".
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j == i) {
      out.push_back(text[i++]);
      continue;
    }
    out += j - i >= 7 ? std::string_view("***") : text.substr(i, j - i);
    i = j;
  }
  return out;
}

}  // namespace

// Scans the text piece by piece instead of parsing it, because it is also called for replies that
// failed to parse or were not valid UTF-8. `pending_key` remembers the last key until its value
// has been handled, and that key decides how the value is shown.
std::string redacted_excerpt(std::string_view body, std::size_t max_chars) {
  static constexpr std::array<std::string_view, 7> kAccountKeys = {"token", "mobile", "bind_phone", "birth_date",
                                                                   "account", "alias", "base64_qr"};
  // A string value is replaced long before the cut, so a bounded prefix is
  // enough however long the body is.
  std::string_view s = body.substr(0, std::min<std::size_t>(body.size(), max_chars * 4 + 4096));
  std::string out;
  std::optional<std::string> pending_key;   // the key whose value comes next
  std::size_t i = 0;
  auto skip_space = [&](std::size_t k) {
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\n' || s[k] == '\r')) ++k;
    return k;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      // The scan above steps over a backslash and the character after it, so an escaped quote does
      // not end the string. That step can carry `j` past the end, which is why the length is
      // clamped and a string cut off by the end counts as not closed.
      bool closed = j < s.size();
      std::string_view content = s.substr(i + 1, std::min(j, s.size()) - i - 1);
      std::size_t after = closed ? j + 1 : s.size();
      std::size_t next = skip_space(after);
      // A closed string followed by a colon is a key and stays readable apart from long digit
      // runs. Any other string is a value.
      if (closed && next < s.size() && s[next] == ':') {
        pending_key = std::string(content);
        out += without_digit_runs(s.substr(i, after - i));
      } else {
        // Only a value directly after the key "msg" is kept, and it still loses its long digit
        // runs.
        bool keep = pending_key && *pending_key == "msg";
        out += keep ? without_digit_runs(s.substr(i, after - i)) : std::string(closed ? "\"***\"" : "\"***");
        pending_key.reset();
      }
      i = after;
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '-') {
      std::size_t j = i;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '-' || s[j] == '+' || s[j] == '.' ||
                              s[j] == 'e' || s[j] == 'E'))
        ++j;
      std::string_view number = s.substr(i, j - i);
      std::size_t digits = std::count_if(number.begin(), number.end(), [](char d) { return d >= '0' && d <= '9'; });
      // A number under one of the account keys is hidden whatever its length. Elsewhere only the
      // digits are counted, without sign or point, so "code":200 stays and -1234567 becomes "***".
      bool account_value =
          pending_key && std::find(kAccountKeys.begin(), kAccountKeys.end(), *pending_key) != kAccountKeys.end();
      out += (account_value || digits >= 7) ? std::string("***") : std::string(number);
      pending_key.reset();
      i = j;
      continue;
    }
    // Drops a key whose value was neither a string nor a number. In {"msg":null,"x"} the letters
    // of null are copied singly, and without this the key would still be pending at the next
    // value.
    if (c == '{' || c == '[' || c == ',') pending_key.reset();
    out.push_back(c);
    ++i;
  }
  // The cut comes after the masking and counts characters, not bytes, so it does not split a
  // multi-byte character.
  auto chars = text::characters(out);
  if (chars.size() <= max_chars) return out;
  std::string cut;
  for (std::size_t k = 0; k < max_chars; ++k) cut += chars[k];
  return cut;
}

}  // namespace launcher
