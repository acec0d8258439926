/*
 * Fetches an update's package over HTTP and hands the bytes to the signature check. The caller's
 * arguments are first merged into the update, whose headers, time-out, proxy and limits then shape
 * the request. While the transfer runs, its two callbacks record status, size and bytes in a
 * shared record and send events to the page. Once it has ended, the coroutine turns that record
 * into an error or passes the bytes on.
 */
#include "updater_plugin/download.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace updater_plugin {
namespace {
namespace http = platform::http;
}

Outcome<Update> with_download_args(Update update, const DownloadArgs& args) {
  // A list that is given but empty still replaces the update's headers, leaving none.
  if (args.headers) {
    Headers headers;
    for (const auto& [name, value] : *args.headers) {
      if (!valid_header_name(name)) return fail(ErrorKind::Other, std::string(kInvalidHeaderName));
      if (!valid_header_value(value)) return fail(ErrorKind::Other, std::string(kInvalidHeaderValue));
      headers.emplace_back(name, value);
    }
    update.headers = std::move(headers);
  }
  if (args.timeout_ms) update.timeout = std::chrono::milliseconds(*args.timeout_ms);
  return update;
}

std::optional<std::uint64_t> announced_length(const Headers& headers) {
  // The first header of that name decides, even when its value is unusable.
  for (const auto& [name, value] : headers) {
    if (!launcher::text::equals_nocase(name, "Content-Length")) continue;
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      auto d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so n * 10 + d cannot wrap: 18446744073709551615 is still read,
      // while a last digit 6 gives nothing.
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    return n;
  }
  return std::nullopt;
}

nlohmann::json started_event(std::optional<std::uint64_t> content_length) {
  return {{"event", "Started"},
          {"data", {{"contentLength", content_length ? nlohmann::json(*content_length) : nlohmann::json(nullptr)}}}};
}
nlohmann::json progress_event(std::uint64_t chunk_length) {
  return {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}
nlohmann::json finished_event() { return {{"event", "Finished"}}; }

launcher::rt::Task<Outcome<std::shared_ptr<VerifiedPackage>>> download_package(
    Update update, std::function<void(const nlohmann::json&)> send) {
  Headers headers = update.headers;
  if (!has_header(headers, "Accept")) headers.emplace_back("Accept", "application/octet-stream");
  auto request = self_update_request(update.download_url, headers, update.timeout, update.proxy,
                                     update.config.dangerous_insecure_transport_protocol, update.limits);
  if (!request) co_return std::unexpected(request.error());

  // What the transfer's callbacks found; they run one after another on the
  // transfer engine, and the task reads it after the transfer ended.
  struct Progress {
    int status = 0;
    std::optional<std::uint64_t> length;
    bool refused_status = false;
    bool too_large = false;
    bool started = false;
    std::string bytes;
  };
  // Shared, because the callbacks move away with the request while the coroutine still needs the
  // record.
  auto progress = std::make_shared<Progress>();
  const std::uint64_t limit = update.limits.max_package_bytes;
  request->on_head = [progress, limit](const http::Response& head) {
    progress->status = head.status;
    progress->length = announced_length(head.headers);
    if (head.status < 200 || head.status > 299) {
      progress->refused_status = true;
      return false;
    }
    if (progress->length && *progress->length > limit) {
      progress->too_large = true;
      return false;
    }
    return true;
  };
  request->on_body = [progress, limit, send](std::string_view chunk) {
    // Counts what really arrives, since the announced length may be absent; a body of exactly
    // `limit` bytes passes.
    if (progress->bytes.size() + chunk.size() > limit) {
      progress->too_large = true;
      return false;
    }
    // Started waits for the first piece, so a refused answer sends no events.
    if (!progress->started) {
      progress->started = true;
      send(started_event(progress->length));
    }
    send(progress_event(chunk.size()));
    progress->bytes.append(chunk);
    return true;
  };

  auto sent = http::send(std::move(*request));
  auto response = co_await std::move(sent);
  // The recorded refusals come before the transfer's own error, so the caller learns the status or
  // size that stopped it. 0 stands for no status known.
  int status = progress->refused_status ? progress->status : response ? response->status : 0;
  if (status != 0 && (status < 200 || status > 299))
    co_return fail(ErrorKind::Other, download_failed_text("Download request failed with status: " + http::status_text(status)));
  if (progress->too_large)
    co_return fail(ErrorKind::Other,
        fmt::format("error reading the response body: the package is larger than {} bytes", limit));
  if (!response) co_return fail(ErrorKind::Other, response.error().text);
  // Finished ends the transfer only; the signature check can still fail after it.
  send(finished_event());

  // Held by pointer because the lambda's captures are const when called: the string can still be
  // moved out, not copied.
  auto bytes = std::make_shared<std::string>(std::move(progress->bytes));
  auto check = [bytes, signature = update.signature, key = update.config.pubkey] {
    return verify_package(std::move(*bytes), signature, key);
  };
  auto job = launcher::rt::run_blocking(std::move(check));
  auto verified = co_await std::move(job);
  co_return verified;
}

}  // namespace updater_plugin
