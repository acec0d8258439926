// The launcher's HTTP client. Every request is an awaitable task carried by one
// of a few transfer engines (one per run-time thread, at most four) driven by
// the run time's io_context (sockets and time-outs are waited for on the run
// time, never on a blocked thread), so many concurrent downloads need no
// thread each. Each engine runs its transfers serially and keeps its own
// connections; a request picks its engine by `engine_hint`, so downloads on
// different engines are received in parallel. Cancelling the
// awaiting task (a deadline, or a select that another branch won) stops the
// transfer at once and closes its connection.
//
// Only http and https are spoken, and TLS certificate checks are always on.
#pragma once

#include "base/error.hpp"
#include "base/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Which proxy a request goes through.
struct Proxy {
  enum class Mode { System, None, Explicit };
  Mode mode = Mode::System;  // System: the proxy settings of the environment
  std::string url;           // Explicit only, e.g. "http://127.0.0.1:3128"

  static Proxy system() { return {}; }
  static Proxy none() { return {Mode::None, {}}; }
  static Proxy explicit_url(std::string url) { return {Mode::Explicit, std::move(url)}; }
};

// One part of a multipart/form-data body. A part with a file name is a file
// part; the others are text fields. Parts are sent in the order given.
struct FormPart {
  std::string name;
  std::string data;                       // the field's text or the file's bytes
  std::optional<std::string> file_name;   // set for a file part
  std::string content_type;               // file parts: e.g. "text/plain"; empty: none sent

  static FormPart text(std::string name, std::string value) { return {std::move(name), std::move(value), {}, {}}; }
  static FormPart file(std::string name, std::string file_name, std::string content_type, std::string bytes) {
    return {std::move(name), std::move(bytes), std::move(file_name), std::move(content_type)};
  }
};

struct Response;

// Pauses and resumes one transfer from any thread. While it is paused nothing
// more is read from the connection: the transfer waits in the engine (the body
// bytes already received are held there, no body callback runs), the
// connection stays open, and the stall time-out does not run. Resuming
// continues where it stopped. A switch that is on when the transfer starts
// pauses it at its first body bytes.
class PauseSwitch {
 public:
  void set(bool paused);
  bool paused() const { return paused_.load(); }

  // For the transfer engine: `poke` is called, on the caller's thread, after
  // every set() while it is watched; an empty function stops the watch.
  void watch(std::function<void()> poke);

 private:
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  std::function<void()> poke_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;                       // sent as is (POST and other methods with a body)
  std::vector<FormPart> form;             // not empty: a multipart/form-data body (body is then ignored)
  std::chrono::milliseconds timeout{0};   // whole transfer; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: the engine's default
  // Fails the transfer when no byte moves for this long; time spent paused
  // does not count. 0: never.
  std::chrono::milliseconds stall_timeout{0};
  // Fails the transfer when fewer than `low_speed_bytes` bytes move within
  // any `low_speed_window` (a server that trickles a few bytes a second);
  // time spent paused does not count. A zero window: never.
  std::uint64_t low_speed_bytes = 0;
  std::chrono::milliseconds low_speed_window{0};
  std::optional<std::string> range;       // byte range without the unit: "100-", "0-99"
  Proxy proxy;
  bool fresh_connection = false;          // a new connection that is closed afterwards (no reuse)
  bool follow_redirects = true;           // at most 10, http and https only
  bool https_redirects_only = false;      // a redirect may lead to https only (never to plain http)
  // TCP keep-alive probes after this long idle (and then at this interval); 0: off.
  std::chrono::seconds tcp_keepalive{0};
  // The certificate authorities (a PEM bundle file) that the server's
  // certificate must chain to; empty: the process's default (set_default_ca_file),
  // else the system's. Certificates and host names are always verified.
  std::string ca_file;
  std::shared_ptr<PauseSwitch> pause;     // set: the transfer can be paused and resumed
  // The engine's receive buffer for this transfer in bytes: how much one read
  // from the connection may take; 0: the engine's default (16 KiB). A bulk
  // download sets a large one (fewer reads and wake-ups per byte).
  std::size_t receive_buffer = 0;
  // The transfer engine that carries the request: this modulo the number of
  // engines. Requests with the same hint share an engine and its connection
  // cache (a series of downloads from one server keeps its connection);
  // transfers on different engines are received in parallel. 0, the
  // default: the engine that carries every request naming none.
  unsigned engine_hint = 0;
  // The body as it is: the request says "Accept-Encoding: identity" (unless
  // its headers name one), and an answer that carries a content coding all
  // the same (a server that compresses whatever it is asked) is decoded when
  // the coding is gzip or deflate, so that the body callbacks and the body get
  // the decoded bytes (Response::coding says so). An answer in any other
  // coding fails the transfer (kind Other, the text names the coding) at its
  // first body byte, once on_head has seen it: its bytes never reach the
  // receiver. Off: nothing is asked and the body comes as it was sent.
  bool decode_content = false;

  // Streaming: when set, body bytes go to `on_body` as they arrive instead of
  // into the response; returning false aborts the transfer. `on_head` is called
  // once before the first body byte with the status and the headers (body
  // empty); returning false aborts. Both run on a run-time thread and must not
  // block for long.
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view chunk)> on_body;
};

// How the body reached the receiver against the answer's Content-Encoding.
enum class ContentCoding {
  None,      // no content coding (or "identity"): the bytes as sent
  Decoded,   // gzip or deflate, decoded for a request with decode_content
  Encoded,   // a coding left as it is: a request without decode_content, or one it cannot decode
};

struct Response {
  int status = 0;
  std::string reason;      // the reason phrase of the server's status line (may be empty)
  Headers headers;         // in the order received, of the final response
  std::string body;        // empty when the request streamed its body
  ContentCoding coding = ContentCoding::None;   // known in on_head already

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and answers the response, or the transfer's error: its
// text as the client words it, and its kind from how the transfer ended
// (launcher::ErrorKind: Connect, TimedOut, Reset, Closed, Tls, Cancelled when a
// callback answered false, else Other; see failure_kind). Any status is a response; only a
// transfer that got no complete answer is an error. A cancelled task stops
// the transfer and raises operation_aborted.
launcher::rt::Task<launcher::Outcome<Response>> send(Request request);

// The kind of a transfer that curl ended with `curl_code` (a CURLcode) after
// the system error `os_errno` (0: none) on its socket: a send or receive that
// met a closed connection (EPIPE), and an HTTP/2 stream the peer closed, are
// Closed; other breaks of the connection (a reset, an empty reply, an answer
// cut short) are Reset.
launcher::ErrorKind failure_kind(int curl_code, long os_errno);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(int status);

// The status as its three-digit code, a blank and the standard reason phrase:
// "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

// The CA bundle of every request that names none; empty (the start): the
// system's certificate authorities.
void set_default_ca_file(std::string path);
std::string default_ca_file();

// The number of transfers the engines are carrying right now (for tests).
std::size_t active_transfers();

// The number of transfer engines; 0 before the first request (for tests).
std::size_t engine_count();

}  // namespace platform::http
