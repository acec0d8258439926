#include "platform/http.hpp"

#include "base/text.hpp"
#include "platform/url.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace asio = boost::asio;
namespace rt = launcher::rt;

namespace platform::http {
namespace {

using launcher::ErrorKind;
using Strand = asio::strand<asio::any_io_executor>;
using Handler = std::move_only_function<void(boost::system::error_code)>;

bool iequals(std::string_view a, std::string_view b) { return launcher::text::equals_nocase(a, b); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What a caller may decide by, from the transfer's result.
ErrorKind kind_of(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::TimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return os_errno == EPIPE ? ErrorKind::Closed : ErrorKind::Reset;
    case CURLE_HTTP2_STREAM: return ErrorKind::Closed;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR: return ErrorKind::Reset;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return ErrorKind::Tls;
    default: return ErrorKind::Other;
  }
}

// The decoding of a body that came in a content coding: gzip (its trailer's
// CRC and length checked by zlib) or deflate (RFC 9110 means the zlib format;
// a raw deflate stream, which some servers send under that name, is read
// too). Bytes after the coded stream's end are dropped, never passed on.
class BodyDecoder {
 public:
  enum class Format { Gzip, Deflate };

  BodyDecoder(Format format, std::string name) : format_(format), name_(std::move(name)) {
    start(format == Format::Gzip ? 16 + MAX_WBITS : MAX_WBITS);
  }
  ~BodyDecoder() {
    if (started_) inflateEnd(&z_);
  }
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Decodes the next piece of the body, handing each decoded piece to `out`.
  // Answers false when `out` did, an error text when the coding cannot be read.
  launcher::Outcome<bool> feed(std::string_view in, const std::function<bool(std::string_view)>& out) {
    if (!started_) return launcher::fail(ErrorKind::Other, failure());
    if (done_) return true;
    const bool first = fed_ == 0;
    fed_ += in.size();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_DATA_ERROR && format_ == Format::Deflate && !raw_ && first && z_.total_out == 0) {
        // No zlib header: a raw deflate stream, read again from its start.
        inflateEnd(&z_);
        started_ = false;
        raw_ = true;
        if (!start(-MAX_WBITS)) return launcher::fail(ErrorKind::Other, failure());
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        continue;
      }
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return launcher::fail(ErrorKind::Other, failure());
      const std::size_t n = out_.size() - z_.avail_out;
      if (n > 0 && !out(std::string_view(out_.data(), n))) return false;
      if (rc == Z_STREAM_END) {
        done_ = true;
        return true;
      }
      if (z_.avail_out != 0 || rc == Z_BUF_ERROR) return true;   // all input taken, all output given
    }
  }

  bool done() const { return done_; }
  std::string ended_early() const { return "the answer's " + name_ + " coding ended before its end"; }

 private:
  bool start(int window_bits) {
    z_ = {};
    started_ = inflateInit2(&z_, window_bits) == Z_OK;
    return started_;
  }
  std::string failure() const {
    return "the answer's " + name_ + " coding cannot be read: " + (z_.msg ? z_.msg : "corrupt data");
  }

  Format format_;
  std::string name_;
  z_stream z_{};
  bool started_ = false;
  bool raw_ = false;
  bool done_ = false;
  std::uint64_t fed_ = 0;
  std::array<char, 64 * 1024> out_{};
};

// One request on its way: the easy handle and everything it points into.
class Engine;

struct Transfer {
  explicit Transfer(Request r) : req(std::move(r)) {}
  ~Transfer() { release(); }

  void release() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (mime) curl_mime_free(mime);
    mime = nullptr;
    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
  }

  Request req;
  Engine* engine = nullptr;    // the engine that carries it (its sockets' table)
  std::pair<int, int> ports{-1, -1};   // its connection's local and remote port, once connected
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Response resp;
  bool head_seen = false;
  std::optional<launcher::Error> abort_reason;   // why a callback stopped the transfer
  // The body's content coding, once the head is seen: its decoder, or the
  // name of a coding that a request with decode_content cannot decode.
  std::unique_ptr<BodyDecoder> decoder;
  std::string undecodable;

  // Pause and stall (engine's strand only).
  bool held = false;          // a write callback answered "pause": the engine holds the body
  std::chrono::steady_clock::time_point last_activity{};
  curl_off_t bytes_moved = 0;  // received and sent, as the progress callback last saw them
  std::optional<asio::steady_timer> stall_timer;
  // The low-speed window: since when, and bytes_moved at its start.
  std::chrono::steady_clock::time_point speed_window_start{};
  curl_off_t speed_window_base = 0;
  std::optional<asio::steady_timer> speed_timer;

  // Completion (touched on the engine's strand only, after start).
  std::optional<Handler> handler;
  bool added = false;
  bool cancelled = false;
  bool finished = false;
  launcher::Outcome<Response> result = launcher::fail(ErrorKind::Other, "transfer did not finish");
};

// The answer's content coding (its head is complete): how the body goes on to
// the receiver, and the decoder it goes through.
void classify_coding(Transfer& t) {
  std::vector<std::string> codings;
  for (const auto& [name, value] : t.resp.headers) {
    if (!iequals(name, "Content-Encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto one = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (one.empty() || iequals(one, "identity")) continue;
      std::string lower(one);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      codings.push_back(std::move(lower));
    }
  }
  if (codings.empty()) {
    t.resp.coding = ContentCoding::None;
    return;
  }
  t.resp.coding = ContentCoding::Encoded;
  if (!t.req.decode_content) return;
  if (codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip" || codings[0] == "deflate")) {
    auto format = codings[0] == "deflate" ? BodyDecoder::Format::Deflate : BodyDecoder::Format::Gzip;
    t.decoder = std::make_unique<BodyDecoder>(format, codings[0]);
    t.resp.coding = ContentCoding::Decoded;
    return;
  }
  std::string all;
  for (const auto& c : codings) all += (all.empty() ? "" : ", ") + c;
  t.undecodable = all;
}

struct SocketWatch {
  SocketWatch(const Strand& strand, curl_socket_t fd) : descriptor(strand, fd), fd(fd) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

// One transfer engine: a curl multi handle (with its own connection cache)
// driven serially on its own strand of the run time. Every call into its
// multi handle and into the easy handles it carries runs on that strand.
class Engine {
 public:
  explicit Engine(asio::any_io_executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::socket_callback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::timer_callback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  std::size_t active() const { return active_.load(); }

  // The sockets of this engine's connections, opened and closed by curl
  // through these (on the strand, inside the engine's calls into curl). The
  // connections outlive the transfers that opened them, so these take the
  // engine, never a transfer.
  static curl_socket_t open_socket(void* engine, curlsocktype, curl_sockaddr* address) {
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<Engine*>(engine)->sockets_open_.insert(fd);
    return fd;
  }
  static int close_socket(void* engine, curl_socket_t fd) {
    static_cast<Engine*>(engine)->sockets_open_.erase(fd);
    return ::close(fd);
  }

  // Before a request goes out on a connection kept from an earlier answer:
  // bytes waiting on it now came after that answer's end (more than its
  // Content-Length, say), so the connection's framing is broken and the next
  // answer would be read from the wrong place. Such a connection is shut down
  // here: the request's send fails at once, and curl sends it again on a new
  // connection (a kept connection that dies before anything was received is
  // tried once more, fresh). Nothing of the request went out on it.
  // A connection that carries another transfer right now (streams of one
  // HTTP/2 connection) is left alone: the bytes waiting may be that one's.
  void check_kept_connection(Transfer& t, int local_port, int remote_port) {
    const std::pair<int, int> ports{local_port, remote_port};
    long connects = 0;
    const bool kept = curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
    const bool shared = std::any_of(transfers_.begin(), transfers_.end(), [&](const auto& entry) {
      return entry.second.get() != &t && entry.second->ports == ports;
    });
    t.ports = ports;
    if (!kept || shared) return;
    for (curl_socket_t fd : sockets_open_) {
      if (socket_ports(fd) != ports) continue;
      char byte = 0;
      if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ::shutdown(fd, SHUT_RDWR);
    }
  }

  // The local and the remote port of a socket ({-1, -1} when unknown).
  static std::pair<int, int> socket_ports(curl_socket_t fd) {
    auto port_of = [](const sockaddr_storage& a) {
      if (a.ss_family == AF_INET) return int(ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port));
      if (a.ss_family == AF_INET6) return int(ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port));
      return -1;
    };
    sockaddr_storage local{}, remote{};
    socklen_t local_length = sizeof local, remote_length = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0)
      return {-1, -1};
    return {port_of(local), port_of(remote)};
  }

  // Takes over the completion handler and hands the transfer to the strand.
  template <class H>
  void start(std::shared_ptr<Transfer> t, H&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, strand_);
    // Completion resumes the awaiting task on its own executor. The slot is
    // cleared there too: its signal is emitted on that executor, never on the
    // engine's strand, so clearing it here could race with a cancellation.
    t->handler.emplace([h = std::forward<H>(handler), ex, slot](boost::system::error_code ec) mutable {
      asio::post(ex, [h = std::move(h), ec, slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    });
    if (slot.is_connected()) {
      slot.assign([this, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(strand_, [this, weak] {
          if (auto t = weak.lock()) cancel(t);
        });
      });
    }
    asio::post(strand_, [this, t] { add(t); });
  }

 private:
  void add(const std::shared_ptr<Transfer>& t) {
    if (t->cancelled) {
      complete(t, asio::error::operation_aborted);
      return;
    }
    CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      t->result = launcher::fail(ErrorKind::Other, curl_multi_strerror(rc));
      complete(t, {});
      return;
    }
    t->added = true;
    transfers_[t->easy] = t;
    ++active_;
    std::weak_ptr<Transfer> weak = t;
    if (t->req.pause) {
      t->req.pause->watch([this, weak] {
        asio::post(strand_, [this, weak] {
          if (auto t = weak.lock()) resume_if_released(t);
        });
      });
    }
    if (t->req.stall_timeout.count() > 0) {
      t->last_activity = std::chrono::steady_clock::now();
      t->stall_timer.emplace(strand_);
      arm_stall_timer(t);
    }
    if (t->req.low_speed_window.count() > 0) {
      t->speed_timer.emplace(strand_);
      start_speed_window(t);
    }
  }

  // A new low-speed window starts now, from the bytes moved so far.
  void start_speed_window(const std::shared_ptr<Transfer>& t) {
    if (!t->speed_timer) return;
    t->speed_window_start = std::chrono::steady_clock::now();
    t->speed_window_base = t->bytes_moved;
    arm_timer(*t->speed_timer, t->speed_window_start + t->req.low_speed_window, t, &Engine::check_speed);
  }

  // Runs `check` on the strand when the timer expires, while the transfer is still carried.
  void arm_timer(asio::steady_timer& timer, std::chrono::steady_clock::time_point at,
                 const std::shared_ptr<Transfer>& t, void (Engine::*check)(const std::shared_ptr<Transfer>&)) {
    timer.expires_at(at);
    timer.async_wait(asio::bind_executor(
        strand_, [this, check, weak = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
          if (ec) return;
          auto t = weak.lock();
          if (t && t->added) (this->*check)(t);
        }));
  }

  // At the end of a window: too few bytes fail the transfer. A window in
  // which the transfer is paused now starts again (resuming starts one too).
  void check_speed(const std::shared_ptr<Transfer>& t) {
    bool paused = t->held || (t->req.pause && t->req.pause->paused());
    auto moved = static_cast<std::uint64_t>(t->bytes_moved - t->speed_window_base);
    if (!paused && moved < t->req.low_speed_bytes) {
      t->result = launcher::fail(ErrorKind::TimedOut, "the transfer is too slow: " + std::to_string(moved) + " bytes in " +
                                                          std::to_string(t->req.low_speed_window.count()) + " ms");
      detach(t);
      complete(t, {});
      return;
    }
    start_speed_window(t);
  }

  // A held transfer whose switch is off again continues; curl delivers the
  // bytes it held first (a switch that went on again meanwhile holds them anew).
  void resume_if_released(const std::shared_ptr<Transfer>& t) {
    if (!t->added || (t->req.pause && t->req.pause->paused())) return;
    t->last_activity = std::chrono::steady_clock::now();   // the stall clock starts again
    if (t->speed_timer) {
      t->speed_timer->cancel();
      start_speed_window(t);
    }
    if (!t->held) return;
    t->held = false;
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    check_done();
  }

  void arm_stall_timer(const std::shared_ptr<Transfer>& t) {
    arm_timer(*t->stall_timer, t->last_activity + t->req.stall_timeout, t, &Engine::check_stall);
  }

  // Time spent paused does not count: the stall clock starts again on resume.
  void check_stall(const std::shared_ptr<Transfer>& t) {
    auto now = std::chrono::steady_clock::now();
    if (t->held || (t->req.pause && t->req.pause->paused())) {
      t->last_activity = now;
    } else if (now - t->last_activity >= t->req.stall_timeout) {
      t->result = launcher::fail(ErrorKind::TimedOut, "the transfer stalled: no data for " +
                                                          std::to_string(t->req.stall_timeout.count()) + " ms");
      detach(t);
      complete(t, {});
      return;
    }
    arm_stall_timer(t);
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    if (t->finished) return;
    if (!t->added) {
      t->cancelled = true;   // add() is still queued; it finishes the call
      return;
    }
    detach(t);
    complete(t, asio::error::operation_aborted);
  }

  // Takes the easy handle off the multi handle (an unfinished transfer's
  // connection is closed by that) and frees it.
  void detach(const std::shared_ptr<Transfer>& t) {
    if (!t->added) return;
    t->added = false;
    curl_multi_remove_handle(multi_, t->easy);
    transfers_.erase(t->easy);
    --active_;
    if (t->req.pause) t->req.pause->watch({});
    if (t->stall_timer) t->stall_timer->cancel();
    if (t->speed_timer) t->speed_timer->cancel();
    t->release();
  }

  void complete(const std::shared_ptr<Transfer>& t, boost::system::error_code ec) {
    if (t->finished) return;
    t->finished = true;
    if (!t->handler) return;
    Handler h = std::move(*t->handler);
    t->handler.reset();
    h(ec);
  }

  void check_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = transfers_.find(msg->easy_handle);
      if (it == transfers_.end()) continue;
      auto t = it->second;
      CURLcode code = msg->data.result;
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (code == CURLE_OK && t->decoder && !t->decoder->done()) {
        t->result = launcher::fail(ErrorKind::Other, t->decoder->ended_early());
      } else if (code == CURLE_OK) {
        t->resp.status = static_cast<int>(status);
        if (!t->head_seen) classify_coding(*t);
        t->result = std::move(t->resp);
      } else if (t->abort_reason) {
        t->result = std::unexpected(*t->abort_reason);
      } else {
        long os_errno = 0;
        curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
        t->result = launcher::fail(kind_of(code, os_errno),
                                   t->errbuf[0] != '\0' ? std::string(t->errbuf) : curl_easy_strerror(code));
      }
      detach(t);
      complete(t, {});
    }
  }

  void action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    check_done();
  }

  void arm(const std::shared_ptr<SocketWatch>& w) {
    if (w->closed) return;
    if ((w->want & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               asio::bind_executor(strand_, [this, w](boost::system::error_code ec) {
                                 w->reading = false;
                                 if (ec || w->closed || !(w->want & CURL_POLL_IN)) return;
                                 action(w->fd, CURL_CSELECT_IN);
                                 arm(w);
                               }));
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               asio::bind_executor(strand_, [this, w](boost::system::error_code ec) {
                                 w->writing = false;
                                 if (ec || w->closed || !(w->want & CURL_POLL_OUT)) return;
                                 action(w->fd, CURL_CSELECT_OUT);
                                 arm(w);
                               }));
    }
  }

  static int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Engine*>(userp);
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets_.end()) {
        auto w = it->second;
        self->sockets_.erase(it);
        w->closed = true;
        boost::system::error_code ignored;
        w->descriptor.cancel(ignored);
        w->descriptor.release();   // curl owns and closes the socket
      }
      return 0;
    }
    std::shared_ptr<SocketWatch> w;
    if (it == self->sockets_.end()) {
      try {
        w = std::make_shared<SocketWatch>(self->strand_, fd);
      } catch (const std::exception&) {
        return -1;
      }
      self->sockets_.emplace(fd, w);
    } else {
      w = it->second;
    }
    w->want = what;
    self->arm(w);
    return 0;
  }

  static int timer_callback(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait(asio::bind_executor(self->strand_, [self](boost::system::error_code ec) {
      if (!ec) self->action(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  Strand strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::set<curl_socket_t> sockets_open_;
  std::atomic<std::size_t> active_{0};
};

// The process's transfer engines, as many as the run time has threads (at
// most kMaxEngines): transfers on different engines are received in
// parallel, each engine's serially. Made together on first use, on the
// executor of that first request, and never destroyed (transfers may still
// run while the process exits).
class Engines {
 public:
  static constexpr unsigned kMaxEngines = 4;

  static Engines& get(const asio::any_io_executor& ex) {
    static Engines* engines = new Engines(ex);
    return *engines;
  }

  // The engine of a request's hint.
  Engine& pick(unsigned hint) { return *engines_[hint % engines_.size()]; }
  std::size_t count() const { return engines_.size(); }

  std::size_t active() const {
    std::size_t n = 0;
    for (const auto& e : engines_) n += e->active();
    return n;
  }

 private:
  explicit Engines(const asio::any_io_executor& ex) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    unsigned n = std::clamp(rt::thread_count(), 1u, kMaxEngines);
    for (unsigned i = 0; i < n; ++i) engines_.push_back(std::make_unique<Engine>(ex));
  }

  std::vector<std::unique_ptr<Engine>> engines_;
};

std::atomic<Engines*> g_engines{nullptr};

// The process's CA bundle; made on first use (start options are given while
// static objects are still being made) and never destroyed.
struct CaFile {
  std::mutex mutex;
  std::string path;
};
CaFile& ca_file() {
  static auto* file = new CaFile();
  return *file;
}

// ---------------------------------------------------------------------------
// Callbacks of one transfer (run inside curl, on the engine's strand)
// ---------------------------------------------------------------------------
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * count);
  t->last_activity = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    // A new response begins (a redirect or an interim answer came before).
    t->resp.headers.clear();
    t->resp.reason.clear();
    auto rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    auto sp = rest.find(' ');
    t->resp.reason = sp == std::string_view::npos ? std::string() : std::string(trim(rest.substr(sp + 1)));
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t n = size * count;
  if (t->req.pause && t->req.pause->paused()) {
    t->held = true;   // curl keeps these bytes and reads nothing more until resumed
    return CURL_WRITEFUNC_PAUSE;
  }
  t->last_activity = std::chrono::steady_clock::now();
  try {
    if (!t->head_seen) {
      t->head_seen = true;
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->resp.status = static_cast<int>(status);
      classify_coding(*t);
      if (t->req.on_head && !t->req.on_head(t->resp)) {
        t->abort_reason = launcher::Error{ErrorKind::Cancelled, "the transfer was stopped by its receiver"};
        return 0;
      }
      if (!t->undecodable.empty()) {
        t->abort_reason = launcher::Error{ErrorKind::Other, "the answer came in the content coding \"" +
                                                                t->undecodable + "\", which cannot be decoded"};
        return 0;
      }
    }
    bool stopped = false;
    auto deliver = [t, &stopped](std::string_view piece) {
      if (!t->req.on_body) {
        t->resp.body.append(piece);
      } else if (!t->req.on_body(piece)) {
        stopped = true;
      }
      return !stopped;
    };
    if (t->decoder) {
      auto fed = t->decoder->feed(std::string_view(data, n), deliver);
      if (!fed) {
        t->abort_reason = std::move(fed.error());
        return 0;
      }
    } else {
      deliver(std::string_view(data, n));
    }
    if (stopped) {
      t->abort_reason = launcher::Error{ErrorKind::Cancelled, "the transfer was stopped by its receiver"};
      return 0;
    }
  } catch (const std::exception& e) {
    t->abort_reason = launcher::Error{ErrorKind::Other, std::string("the receiver failed: ") + e.what()};
    return 0;
  } catch (...) {
    t->abort_reason = launcher::Error{ErrorKind::Other, "the receiver failed"};
    return 0;
  }
  return n;
}

// Counts sent bytes as activity too, for the stall time-out.
int on_progress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  if (dlnow + ulnow != t->bytes_moved) {
    t->bytes_moved = dlnow + ulnow;
    t->last_activity = std::chrono::steady_clock::now();
  }
  return 0;
}

// Called by curl once the request's connection is made or taken from the
// cache, before the request is sent.
int on_connected(void* userp, char*, char*, int remote_port, int local_port) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->engine && t->easy) t->engine->check_kept_connection(*t, local_port, remote_port);
  return CURL_PREREQFUNC_OK;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Builds the easy handle of a request. Answers an error text on failure.
std::string prepare(Transfer& t) {
  // The client is handed the normalised text of the address as it was read
  // and checked, never the raw text (from which it would guess a scheme).
  auto address = url::read_web(t.req.url);
  if (!address) return "URL rejected: " + address.error().text;
  t.easy = curl_easy_init();
  if (!t.easy) return "cannot create a transfer handle";
  CURL* e = t.easy;
  const Request& r = t.req;
  auto fail = [&](CURLcode c) -> std::string {
    return t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(c));
  };
  CURLcode c = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (c == CURLE_OK) c = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, address->text.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, r.https_redirects_only ? "https" : "http,https");
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (t.engine) {
    set(CURLOPT_OPENSOCKETFUNCTION, &Engine::open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(t.engine));
    set(CURLOPT_CLOSESOCKETFUNCTION, &Engine::close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(t.engine));
    set(CURLOPT_PREREQFUNCTION, &on_connected);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
  }
  if (r.follow_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = r.ca_file.empty() ? default_ca_file() : r.ca_file;
  if (!ca.empty()) set(CURLOPT_CAINFO, ca.c_str());
  if (r.tcp_keepalive.count() > 0) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(r.tcp_keepalive.count()));
    set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(r.tcp_keepalive.count()));
  }
  if (r.timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  if (r.connect_timeout.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  if (r.stall_timeout.count() > 0 || r.low_speed_window.count() > 0) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  }
  if (r.range) set(CURLOPT_RANGE, r.range->c_str());
  if (r.receive_buffer > 0) set(CURLOPT_BUFFERSIZE, static_cast<long>(r.receive_buffer));
  switch (r.proxy.mode) {
    case Proxy::Mode::System: break;   // the environment's proxy settings
    case Proxy::Mode::None: set(CURLOPT_PROXY, ""); break;
    case Proxy::Mode::Explicit: set(CURLOPT_PROXY, r.proxy.url.c_str()); break;
  }
  if (r.fresh_connection) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (c != CURLE_OK) return fail(c);

  std::string method = r.method.empty() ? "GET" : r.method;
  bool has_body = !r.form.empty() || !r.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (!r.form.empty()) {
    t.mime = curl_mime_init(e);
    for (const auto& part : r.form) {
      curl_mimepart* p = curl_mime_addpart(t.mime);
      if (!p) return "cannot build the form";
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.data.data(), part.data.size());
      if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    set(CURLOPT_MIMEPOST, t.mime);
  } else if (has_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    set(CURLOPT_POSTFIELDS, r.body.data());
  }
  if (method == "GET" && !has_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method != "POST") {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& [name, value] : r.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // The body as it is, from a server that honours the request.
  if (r.decode_content && !has_header(r.headers, "Accept-Encoding")) {
    t.header_list = curl_slist_append(t.header_list, "Accept-Encoding: identity");
  }
  // No "Expect: 100-continue" pause before large bodies.
  if (has_body && !has_header(r.headers, "Expect")) t.header_list = curl_slist_append(t.header_list, "Expect:");
  if (t.header_list) set(CURLOPT_HTTPHEADER, t.header_list);
  if (c != CURLE_OK) return fail(c);
  return {};
}

}  // namespace

void PauseSwitch::set(bool paused) {
  paused_.store(paused);
  std::function<void()> poke;
  {
    std::lock_guard lock(mutex_);
    poke = poke_;
  }
  if (poke) poke();
}

void PauseSwitch::watch(std::function<void()> poke) {
  std::lock_guard lock(mutex_);
  poke_ = std::move(poke);
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

namespace {
// Kept out of the coroutine body: a temporary with a destructor inside a
// co_await expression is not handled reliably by every compiler.
rt::Task<void> wait_for(Engine& engine, std::shared_ptr<Transfer> t) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [&engine, t](auto handler) { engine.start(t, std::move(handler)); }, asio::use_awaitable);
}
}  // namespace

rt::Task<launcher::Outcome<Response>> send(Request request) {
  auto executor = co_await asio::this_coro::executor;
  Engines& engines = Engines::get(executor);
  g_engines.store(&engines);
  Engine& engine = engines.pick(request.engine_hint);
  auto t = std::make_shared<Transfer>(std::move(request));
  t->engine = &engine;
  std::string error = prepare(*t);
  if (!error.empty()) co_return launcher::fail(ErrorKind::Other, std::move(error));
  auto done = wait_for(engine, t);
  co_await std::move(done);
  co_return std::move(t->result);
}

void set_default_ca_file(std::string path) {
  std::lock_guard lock(ca_file().mutex);
  ca_file().path = std::move(path);
}

std::string default_ca_file() {
  std::lock_guard lock(ca_file().mutex);
  return ca_file().path;
}

std::size_t active_transfers() {
  auto* e = g_engines.load();
  return e ? e->active() : 0;
}

std::size_t engine_count() {
  auto* e = g_engines.load();
  return e ? e->count() : 0;
}

ErrorKind failure_kind(int curl_code, long os_errno) { return kind_of(static_cast<CURLcode>(curl_code), os_errno); }

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(int status) {
  char code[16];
  std::snprintf(code, sizeof code, "%03d", status);
  return std::string(code) + " " + std::string(reason_phrase(status));
}

}  // namespace platform::http
