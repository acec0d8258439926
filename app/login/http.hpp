// The account service's request sender. Every account request is one signed
// GET sent here: up to three attempts, each with a client of its own (a fresh
// connection; the system's proxy on the first and third attempt, no proxy on
// the second, nor on any attempt in clear), each under its own time limit,
// with a growing pause between them. Where the request may go at all is
// decided once, by `secret_route` (app/service_addresses.hpp). The body is read as UTF-8 text (a short body leniently) and parsed as
// the reply envelope of the caller's payload. Every step is logged under
// "[HTTP] " with the URL shown as its path only; every failure is reported.
// The caller judges the envelope; when every attempt failed it gets the
// translated "request_failed" text.
#pragma once

#include "app/login/records.hpp"
#include "app/login/records_json.hpp"
#include "app/login/timing.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The account service's reply envelope, or the text of a request that failed
// in all its attempts (envelope_or_failure makes that the code -1 envelope).
template <class T>
using AccountReply = Outcome<ApiResponse<T>>;

// Reads a reply's text into the caller's envelope: nothing on success, else
// the reader's message.
using ReplyParse = std::function<std::optional<std::string>(std::string_view text)>;

// The sender of every account request, whatever its payload: the attempts
// above, each reply read by `parse`. Nothing once a reply was read, else the
// translated "request_failed".
rt::Task<Outcome<void>> send_and_parse(std::string url, bool verbose, ReplyParse parse);

// Sends `url` and answers the envelope of its reply (read_reply<T>), whatever
// its code. With `verbose` off (the QR status polls) only the retry lines and
// the error lines are written.
template <class T>
rt::Task<AccountReply<T>> send_account_request(std::string url, bool verbose) {
  std::optional<ApiResponse<T>> envelope;
  ReplyParse parse = [&envelope](std::string_view text) -> std::optional<std::string> {
    auto read = read_reply<T>(text);
    if (!read) return read.error().text;
    envelope = std::move(*read);
    return std::nullopt;
  };
  auto sending = send_and_parse(std::move(url), verbose, std::move(parse));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(*envelope);
}

// The envelope of a request that failed in all its attempts: code -1, the
// failure text as msg, no data.
template <class T>
ApiResponse<T> envelope_or_failure(AccountReply<T> reply) {
  if (reply) return std::move(*reply);
  ApiResponse<T> failed;
  failed.code = -1;
  failed.msg = std::move(reply.error().text);
  return failed;
}

// ---- the sender's decisions, apart from the network ---------------------------

// The URL as log lines show it: the path (or "/"), its query as "?***".
std::string url_path_for_log(std::string_view url);

// The pause before retry `n` (1 or 2): AccountTimes::retry_pauses.
std::chrono::milliseconds retry_delay(int n, bool after_broken_connection, const AccountTimes& times);

// How the sender takes a transfer that failed, by the kind the HTTP client
// gave it: a network failure (no connection, a time limit, a reset or closed
// connection; the failure text is then "网络错误: ...", else "请求失败: ...")
// and whether the connection was closed under the request, a broken pipe or a
// closed stream (the next pause is then the long one; a reset or an empty
// reply waits the ordinary pause).
struct SendFailure {
  bool network = false;
  bool broken_connection = false;
  bool operator==(const SendFailure&) const = default;
};
SendFailure judge_send_failure(ErrorKind kind);

// "响应体不是有效的UTF-8编码，前N字节有效，错误长度: Some(k)" (or "None").
std::string utf8_failure_message(const text::Utf8Error& error);

// The first `max_chars` characters of a reply for a log line or a report,
// with the values that could name or identify the player replaced by "***":
// every string value but the service's `msg`, the values of the account
// fields, and every run of seven or more digits.
std::string redacted_excerpt(std::string_view body, std::size_t max_chars);

}  // namespace launcher
