/*
 * Runs HTTP transfers through `platform::http` against peers on this machine and checks what comes
 * back: status, headers, body, error kind, and how connections and engines are used. A test sets
 * up a peer, either an httplib server with handlers or a plain socket where the ending must be
 * abrupt, then builds a request with `get` and blocks on it with `run`. Tests that must act while
 * bytes flow put `run` on a second thread and talk to the transfer through its callbacks and its
 * pause switch. Handlers run on server threads, so what they record is shared through atomics,
 * promises or a mutex. Many tests end by expecting `active_transfers()` to be 0, so a test that
 * leaves a transfer running would disturb the ones after it.
 */
#include "prelude.hpp"

#include "platform/http.hpp"

#include "support/tls_server.hpp"
#include "codec.hpp"
#include "local_server.hpp"
#include "tcp_recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace http = platform::http;

namespace {

// Blocks the calling thread until the transfer has ended, so a test that must act during the
// transfer calls it through `std::async`. The request is taken by value: a test can pass the same
// one again and each run works on its own copy.
Outcome<http::Response> run(http::Request r) { return rt::block_on(http::send(std::move(r))); }

// Ten seconds bound a plain request, so a broken peer fails a test instead of hanging it. Tests of
// another limit set `timeout` to 0s, so that this one cannot be what ends the transfer.
http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  r.timeout = 10s;
  return r;
}

// A TCP listener that takes one connection, reads the request and does with
// the connection what `answer` does; the connection is closed then.
class RawPeer {
 public:
  // The socket is bound and listening before the thread starts and before the constructor returns,
  // so a client may connect to `url()` at once. One connection is served per object, so each
  // request needs its own peer.
  explicit RawPeer(std::function<void(int)> answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    // The port was left at 0 in the address, which lets the system choose a free one; it has to be
    // read back here before `url()` can name it.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before a client came: the thread ends
      // without calling `answer`.
      if (c < 0) return;
      // One read of at most 4096 bytes takes a short GET whole but leaves most of a large upload
      // unread. `close_while_sent` depends on those unread bytes.
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      answer(c);
      ::close(c);
    });
  }
  // The shutdown comes first because it wakes a thread still blocked in `accept`; without it the
  // join would wait forever for a client that never came.
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The start of an answer that promises more than it sends.
void send_partial_answer(int c) {
  // The head promises 100000 bytes and only the 7 of "partial" follow, so the client must still be
  // expecting data when the connection ends. `sizeof head - 1` leaves out the literal's closing
  // zero.
  const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial";
  (void)::send(c, head, sizeof head - 1, MSG_NOSIGNAL);
  // Gives the client time to read the head and the first bytes before the end comes. A reset that
  // arrives too early can discard data the receiver has not read yet, and the failure would no
  // longer be one in the body.
  std::this_thread::sleep_for(50ms);
}

// Closes the connection under a request that is still being sent: the end
// of the peer's writing, then the close with the request's bytes unread,
// which resets the half-closed connection.
void close_while_sent(int c) { ::shutdown(c, SHUT_WR); }

// The start of an answer, then a reset of the connection.
void reset_after_partial_answer(int c) {
  send_partial_answer(c);
  // Lingering switched on with a time of zero makes the later `close` in `RawPeer` send a reset
  // instead of an orderly end of the stream.
  linger l{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

// A code without a known phrase still gets a text: `status_text` puts the number before the
// placeholder, `reason_phrase` gives the placeholder alone.
TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(http::status_text(200), "200 OK");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::reason_phrase(299), "<unknown status code>");
}

TEST(Http, AnswersStatusReasonHeadersAndBody) {
  fakes::LocalServer s;
  s.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    // Sending the request's header back under another name proves in one exchange that request
    // headers go out and response headers come in.
    res.set_header("X-Seen", req.get_header_value("X-Token"));
    res.set_content("hi there", "text/plain");
  });
  s.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  });
  s.start();

  auto r = get(s.url("/hello"));
  r.headers = {{"X-Token", "abc"}};
  auto a = run(r);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->reason, "OK");
  EXPECT_EQ(a->body, "hi there");
  // The server wrote "X-Seen" and the lookup asks for "x-seen": header names are matched without
  // regard to case.
  EXPECT_EQ(a->header("x-seen"), "abc");
  EXPECT_EQ(a->header("content-type"), "text/plain");

  http::Request p = get(s.url("/echo"));
  p.method = "POST";
  p.headers = {{"Content-Type", "application/json"}};
  // The length is given because the body holds a zero byte, where a string made from the bare
  // literal would end: 7 bytes of JSON, the zero and the "z" make 9.
  p.body = std::string("{\"a\":1}\0z", 9);
  auto b = run(p);
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->status, 201);
  EXPECT_EQ(b->reason, "Created");
  // 16 bytes of content type, the bar and the 9 bytes of the body make 26. A body cut at its zero
  // byte would be shorter and fail here.
  EXPECT_EQ(b->body, std::string("application/json|{\"a\":1}\0z", 26));

  // An error status is still an answer: the outcome holds a response with 404, and the caller has
  // to look at the status itself.
  auto missing = run(get(s.url("/nothing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
}

TEST(Http, WaitsForASlowAnswerAndTimesOutAHangingOne) {
  fakes::LocalServer s;
  s.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // Well inside the 10 s that `get` allows, so the delay alone must not fail the request.
    std::this_thread::sleep_for(300ms);
    res.set_content("late", "text/plain");
  });
  s.server().Get("/hang", [&s](const httplib::Request&, httplib::Response& res) {
    // Holds the answer back far longer than the client's 200 ms, so the time-out is what ends the
    // request.
    s.wait_for_stop(30s);
    res.set_content("never", "text/plain");
  });
  s.start();

  auto slow = run(get(s.url("/slow")));
  ASSERT_TRUE(slow) << slow.error().text;
  EXPECT_EQ(slow->body, "late");

  auto r = get(s.url("/hang"));
  r.timeout = 200ms;
  auto hang = run(r);
  ASSERT_FALSE(hang);
  EXPECT_NE(hang.error().text.find("timed out"), std::string::npos) << hang.error().text;
  EXPECT_EQ(hang.error().kind, ErrorKind::TimedOut);
  // Checked as soon as `run` returns: a transfer that timed out must already have been taken off
  // the count.
  EXPECT_EQ(http::active_transfers(), 0u);
}

TEST(Http, DeadlineCancelsAStalledTransferAndClosesItsConnection) {
  fakes::LocalServer s;
  // Fulfilled by the handler when a write fails, which is how the server notices that the client
  // has closed the connection.
  std::promise<void> closed;
  std::atomic<bool> streaming{false};
  s.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      streaming = true;
      // One byte every 20 ms: a write fails once the client has gone.
      for (int i = 0; i < 1500; ++i) {
        // The handler returns right after setting the promise, because a promise can be set only
        // once. If no write ever failed, 1500 rounds of 20 ms would end the loop after about 30 s.
        if (!sink.write("x", 1)) {
          closed.set_value();
          return false;
        }
        std::this_thread::sleep_for(20ms);
      }
      return false;
    });
  });
  s.start();

  auto r = get(s.url("/stall"));
  // Much longer than the 200 ms deadline below, so the transfer's own time-out cannot be mistaken
  // for the cancellation under test.
  r.timeout = 60s;
  // Held by shared pointer because both the body callback and the deadline task use it, and
  // neither should depend on which of them is gone first.
  auto first_byte = std::make_shared<rt::Notify>();
  std::atomic<std::size_t> received{0};
  r.on_body = [&received, first_byte](std::string_view chunk) {
    // `fetch_add` gives the value before the addition, so the test for 0 holds only for the first
    // non-empty chunk and the deadline is started once.
    if (received.fetch_add(chunk.size()) == 0) first_byte->notify_one();
    return true;
  };
  // The deadline runs from the first byte, so a slow start cannot end the
  // transfer before it streams.
  int winner = rt::block_on([](http::Request request, std::shared_ptr<rt::Notify> started) -> rt::Task<int> {
    // The lambdas capture nothing and take what they need as parameters. A coroutine keeps its
    // parameters in its own frame, while captures would live in a lambda object that may be gone
    // before the task resumes.
    auto transfer = [](http::Request req) -> rt::Task<void> { (void)co_await http::send(std::move(req)); };
    auto deadline = [](std::shared_ptr<rt::Notify> n) -> rt::Task<void> {
      co_await n->wait();
      co_await rt::sleep_for(200ms);
    };
    auto a = transfer(std::move(request));
    auto b = deadline(std::move(started));
    // The result is the position of the task that finished first: 0 would be the transfer, 1 is
    // the deadline. The transfer, having lost, is dropped, and that is what must cancel it.
    co_return co_await rt::first_of(std::move(a), std::move(b));
  }(std::move(r), first_byte));
  EXPECT_EQ(winner, 1) << "the stalled transfer never finishes by itself";
  EXPECT_TRUE(streaming.load());
  EXPECT_GT(received.load(), 0u);
  EXPECT_EQ(http::active_transfers(), 0u);
  // The client's count alone would not show that the socket was closed, so the server's view is
  // checked too: its next write after the close has to fail.
  EXPECT_EQ(closed.get_future().wait_for(10s), std::future_status::ready) << "the server never saw the close";
}

TEST(Http, AStallTimeOutEndsATransferThatStopsMoving) {
  fakes::LocalServer s;
  s.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
      // `offset` is the number of bytes sent so far, so it is 0 only on the first call. Later
      // calls reach the wait below, and the stream falls silent after 11 bytes with its connection
      // still open.
      if (offset == 0) return sink.write("first bytes", 11);
      s.wait_for_stop(30s);   // then nothing more
      return false;
    });
  });
  s.start();

  auto r = get(s.url("/stall"));
  // With the overall limit out of the way, the stall limit is the only one left that can produce
  // `TimedOut`.
  r.timeout = 0s;
  r.stall_timeout = 1500ms;
  std::string body;
  r.on_body = [&body](std::string_view chunk) {
    body += chunk;
    return true;
  };
  auto started = std::chrono::steady_clock::now();
  auto out = run(std::move(r));
  ASSERT_FALSE(out) << "a stalled transfer must fail";
  EXPECT_EQ(out.error().kind, ErrorKind::TimedOut) << out.error().text;
  // What arrived before the stall has been handed to the receiver, although the transfer as a
  // whole failed.
  EXPECT_EQ(body, "first bytes");
  // The handler holds the connection for up to 30 s, so an end before 20 s must come from the
  // client's stall limit and not from the server giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(http::active_transfers(), 0u);
}

// The peer sends part of the body and then resets, so the failure strikes after a valid head has
// come in. It must be reported as an error, not as a short body.
TEST(Http, AResetConnectionIsAnError) {
  RawPeer s(reset_after_partial_answer);
  auto out = run(get(s.url()));
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().text.empty());
  EXPECT_EQ(out.error().kind, ErrorKind::Reset) << out.error().text;
}

// The kind of a failed transfer comes from how it ended, whatever its text:
// each end here is made by a real peer on this machine.
TEST(Http, AFailedTransferCarriesTheKindOfItsEnd) {
  testing_support::TempFolder certs;
  ASSERT_TRUE(testing_support::make_certificate(certs.path(), "server")) << "openssl could not make a certificate";
  ASSERT_TRUE(testing_support::make_certificate(certs.path(), "other"));
  // The server's own certificate serves as the authority file, so the TLS server is accepted with
  // this file and refused with "other.pem".
  const std::string trusted = (certs.path() / "server.pem").string();
  testing_support::TlsServer tls(certs.path() / "server.pem", certs.path() / "server.key");
  tls.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  tls.start();
  ASSERT_TRUE(tls.valid());

  fakes::LocalServer s;
  s.server().Get("/hang", [&s](const httplib::Request&, httplib::Response& res) {
    s.wait_for_stop(30s);
    res.set_content("never", "text/plain");
  });
  s.server().Get("/stall", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&s](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("first bytes", 11);
      s.wait_for_stop(30s);
      return false;
    });
  });
  s.server().Get("/busy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  s.start();

  // A port that is bound but does not listen: a connect to it is refused.
  int bound = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(bound, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket stays open until the end of the test, which keeps the port taken: no other program
  // can start to listen there and turn the refusal into an answer.
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  // Four ways for a peer to end a connection: a reset after part of the body, an orderly close
  // after part of the body, a close without a single byte, and a close while the request is still
  // being sent. Each peer takes one connection, so each is used by exactly one case.
  RawPeer resetting(reset_after_partial_answer);
  RawPeer closing(send_partial_answer);
  RawPeer silent([](int) {});
  RawPeer closing_early(close_while_sent);

  // The proxy is switched off so that the request reaches the peer under test directly and the
  // error kind is that of this peer. `change` runs last and can override anything set before it.
  auto request = [](std::string url, std::function<void(http::Request&)> change = {}) {
    http::Request r = get(std::move(url));
    r.proxy = http::Proxy::none();
    if (change) change(r);
    return r;
  };
  // The address says https but the port belongs to the plain HTTP server, so the handshake gets no
  // proper TLS reply.
  const std::string plain_as_tls = "https://127.0.0.1:" + std::to_string(s.port()) + "/busy";
  auto other_authority = [&](http::Request& r) { r.ca_file = (certs.path() / "other.pem").string(); };
  auto given_authority = [&](http::Request& r) { r.ca_file = trusted; };
  struct Case {
    const char* label;
    http::Request request;
    // With a kind the request must fail in just that way. Without one it must be answered, which
    // also shows that an error status such as 503 does not count as a failed transfer.
    std::optional<ErrorKind> kind;   // nothing: an answer
  } cases[] = {
      {"a refused connect", request(refused_url), ErrorKind::Connect},
      {"no answer within the time-out", request(s.url("/hang"), [](http::Request& r) { r.timeout = 300ms; }),
       ErrorKind::TimedOut},
      {"a stall", request(s.url("/stall"),
                          [](http::Request& r) {
                            r.timeout = 0s;
                            // After the first 11 bytes the server is silent, so 300 ms without
                            // progress ends the transfer.
                            r.stall_timeout = 300ms;
                          }),
       ErrorKind::TimedOut},
      {"too slow", request(s.url("/stall"),
                           [](http::Request& r) {
                             r.timeout = 0s;
                             // The same silent stream, caught by the speed limit this time: 11
                             // bytes and then nothing stay below 1000 for the whole window. No
                             // stall time-out is set here, so the two limits are tested apart.
                             r.low_speed_bytes = 1000;
                             r.low_speed_window = 300ms;
                           }),
       ErrorKind::TimedOut},
      {"a reset in the body", request(resetting.url()), ErrorKind::Reset},
      {"closed in the body", request(closing.url()), ErrorKind::Reset},
      {"closed without an answer", request(silent.url()), ErrorKind::Reset},
      {"closed while the request is sent", request(closing_early.url(), [](http::Request& r) {
         r.method = "POST";
         // 64 MiB, far more than the socket buffers take. The peer reads at most 4096 bytes and
         // closes, so the client is certain to be still sending; a small body would already be
         // gone and the end would look like a missing answer.
         r.body = std::string(64 << 20, 'b');
       }),
       ErrorKind::Closed},
      {"a certificate of another authority", request(tls.url("/x"), other_authority), ErrorKind::Tls},
      {"TLS to a plain HTTP server", request(plain_as_tls, given_authority), ErrorKind::Tls},
      {"a receiver that stops",
       request(s.url("/busy"), [](http::Request& r) { r.on_head = [](const http::Response&) { return false; }; }),
       ErrorKind::Cancelled},
      {"an address the client does not speak", request("ftp://127.0.0.1/x"), ErrorKind::Other},
      {"an error status", request(s.url("/busy")), std::nullopt},
      {"the certificate of the given authority", request(tls.url("/x"), given_authority), std::nullopt},
  };
  // The requests are moved out of the table, so each case can be sent only once. The trace puts
  // the label of the case into the message of any check that fails.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = run(std::move(c.request));
    if (!c.kind) {
      ASSERT_TRUE(out) << out.error().text;
      // The two cases without a kind differ in status: "/busy" answers 503, the TLS server 200.
      EXPECT_TRUE(out->status == 503 || out->status == 200) << out->status;
      continue;
    }
    ASSERT_FALSE(out) << out->status;
    EXPECT_FALSE(out.error().text.empty());
    EXPECT_EQ(out.error().kind, *c.kind) << out.error().text;
  }
  ::close(bound);
  EXPECT_EQ(http::active_transfers(), 0u);
}

TEST(Http, SendsAMultipartFormInOrder) {
  fakes::LocalServer s;
  struct Part {
    std::string name, file_name, type, data;
  };
  std::vector<Part> parts;
  // The handler takes a content reader, so it receives the form piece by piece as it is parsed
  // instead of as one finished body.
  s.server().Post("/form", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
    read(
        [&](const httplib::MultipartFormData& f) {
          // Called at the head of a part, so a new entry is opened here and the data callback
          // below adds to the last entry. The data of one part may come in several calls, which is
          // why it appends rather than assigns.
          parts.push_back({f.name, f.filename, f.content_type, {}});
          return true;
        },
        [&](const char* p, std::size_t n) {
          parts.back().data.append(p, n);
          return true;
        });
    res.set_content("ok", "text/plain");
  });
  s.start();

  http::Request r = get(s.url("/form"));
  r.method = "POST";
  // Line breaks, quotes, a zero byte and a byte that is not valid UTF-8, 21 bytes in all with the
  // length given because of the zero. The file content must pass through unchanged whatever it
  // holds.
  const std::string bytes("line one\nline \"two\"\0\xff", 21);
  // The names are out of alphabetical order on purpose for this check: a client that kept the
  // parts in a sorted container would send "alpha" first and fail below.
  r.form = {http::FormPart::text("zeta", "1"), http::FormPart::text("alpha", "two words & more"),
            http::FormPart::text("mid", ""), http::FormPart::file("file", "a-b-1.txt", "text/plain", bytes)};
  auto out = run(r);
  ASSERT_TRUE(out) << out.error().text;
  // Stops the test if a part is absent, before the checks below index into the list. An empty text
  // part counts too: "mid" must arrive with no data rather than be left out.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "zeta");
  EXPECT_EQ(parts[0].data, "1");
  EXPECT_EQ(parts[1].name, "alpha");
  EXPECT_EQ(parts[1].data, "two words & more");
  EXPECT_EQ(parts[2].name, "mid");
  EXPECT_EQ(parts[2].data, "");
  EXPECT_EQ(parts[3].name, "file");
  EXPECT_EQ(parts[3].file_name, "a-b-1.txt");
  EXPECT_EQ(parts[3].type, "text/plain");
  EXPECT_EQ(parts[3].data, bytes);
}

TEST(Http, RangeRequestsAndStreamedBodies) {
  fakes::LocalServer s;
  std::string content;
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  std::vector<std::string> ranges;
  std::mutex m;
  s.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    {
      // The lock covers only the record and is released before the answer is prepared.
      std::lock_guard lock(m);
      ranges.push_back(req.get_header_value("Range"));
    }
    // The handler offers the whole content each time; httplib cuts out the requested range itself
    // and turns the status into 206.
    res.set_content(content, "application/octet-stream");
  });
  s.start();

  auto r = get(s.url("/file"));
  // Both ends of a range are included, so "10-19" is 10 bytes, the same as `substr(10, 10)`.
  r.range = "10-19";
  auto part = run(r);
  ASSERT_TRUE(part) << part.error().text;
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, content.substr(10, 10));

  // An open end means up to the last byte: of 200000 bytes the 10 from 199990 on are left.
  r.range = "199990-";
  auto tail = run(r);
  ASSERT_TRUE(tail) << tail.error().text;
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, content.substr(199990));

  // Streaming: the head first, then every byte through the callback.
  auto whole = get(s.url("/file"));
  int head_status = 0;
  std::string streamed;
  whole.on_head = [&](const http::Response& h) {
    head_status = h.status;
    return true;
  };
  whole.on_body = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto done = run(whole);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(head_status, 200);
  // Bytes given to `on_body` are not kept a second time in the response, so a large download does
  // not also fill memory.
  EXPECT_TRUE(done->body.empty());
  EXPECT_EQ(streamed, content);

  // A receiver that refuses more bytes stops the transfer with an error.
  auto refused = get(s.url("/file"));
  refused.on_body = [](std::string_view) { return false; };
  auto stopped = run(refused);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().text.find("stopped by its receiver"), std::string::npos);
  // A stop asked for by the receiver has its own kind, which lets a caller tell it from a failure
  // of the network.
  EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);

  std::lock_guard lock(m);
  // Only the first three requests are examined: two with a range and the streamed one, which must
  // carry no `Range` header at all.
  ASSERT_GE(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "bytes=10-19");
  EXPECT_EQ(ranges[1], "bytes=199990-");
  EXPECT_EQ(ranges[2], "");
}

namespace {

// Deflate data of `bytes`: in the zlib format (RFC 1950), or raw (RFC 1951)
// as some servers send under the name "deflate".
std::string deflate_bytes(const std::string& bytes, bool raw) {
  z_stream z{};
  // The sign of the window size picks the format: 15 gives the zlib header and checksum, -15
  // leaves both out and gives the bare deflate data.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY);
  // `deflateBound` is the largest size the result can have, so the single call with `Z_FINISH`
  // below has room for everything and no loop is needed.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer from its upper bound down to the bytes really written. It must come after
  // `deflate`, which counts them in `total_out`.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// A server may encode an answer that asked for none (RFC 9110 lets it, and
// one with compression forced on does): a request for the body as it is gets
// the decoded bytes of gzip and deflate, a clear failure for any other
// coding, and never the coded bytes.
TEST(Http, AContentCodingIsDecodedForARequestThatAsksForTheBodyAsItIs) {
  std::string content;
  // The term `i / 1000` moves the pattern on by one letter every thousand bytes: at 1000 the sum
  // is 7001 and the letter 'h', where 7000 alone would give 'g'. A block that is lost or repeated
  // in decoding is thus more likely to show.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + (i * 7 + i / 1000) % 26));
  const auto gz = fakes::gzip_bytes(content);
  // Path, then the value of `Content-Encoding` and the body sent with it. "/x-gzip" has its name
  // in mixed case, "/twice" is coded two times, "/cut" ends in the middle of the coded data, and
  // "/broken" starts as proper gzip and goes on with 20 good bytes followed by junk.
  std::map<std::string, std::pair<std::string, std::string>> served = {
      {"/gzip", {"gzip", gz}},
      {"/x-gzip", {"X-Gzip", gz}},
      {"/deflate", {"deflate", deflate_bytes(content, false)}},
      {"/raw-deflate", {"deflate", deflate_bytes(content, true)}},
      {"/identity", {"identity", content}},
      {"/plain", {"", content}},
      {"/br", {"br", "\x1b\x03\x00\xf8"}},
      {"/twice", {"gzip, gzip", fakes::gzip_bytes(gz)}},
      {"/cut", {"gzip", gz.substr(0, gz.size() / 2)}},
      {"/broken", {"gzip", gz.substr(0, 20) + std::string(2000, 'x')}},
  };
  fakes::LocalServer s;
  std::mutex m;
  std::vector<std::string> asked;
  s.server().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(m);
      asked.push_back(req.get_header_value("Accept-Encoding"));
    }
    const auto& [coding, body] = served.at(req.path);
    // An empty name stands for no header at all, which is not the same test as the explicit
    // "identity".
    if (!coding.empty()) res.set_header("Content-Encoding", coding);
    res.set_content(body, "application/octet-stream");
  });
  s.start();

  struct Case {
    const char* path;
    std::optional<std::string> body;   // nothing: the transfer fails
    std::string error;                 // a part of its text
    // How the response must describe its body: `None` where there was nothing to decode, `Decoded`
    // where decoding was done or begun, `Encoded` where the coding is one the client cannot undo.
    http::ContentCoding coding = http::ContentCoding::None;
  } cases[] = {
      {"/gzip", content, "", http::ContentCoding::Decoded},
      {"/x-gzip", content, "", http::ContentCoding::Decoded},
      {"/deflate", content, "", http::ContentCoding::Decoded},
      {"/raw-deflate", content, "", http::ContentCoding::Decoded},
      {"/identity", content, ""},
      {"/plain", content, ""},
      {"/br", std::nullopt, "content coding \"br\", which cannot be decoded", http::ContentCoding::Encoded},
      {"/twice", std::nullopt, "content coding \"gzip, gzip\", which cannot be decoded", http::ContentCoding::Encoded},
      {"/cut", std::nullopt, "gzip coding ended before its end", http::ContentCoding::Decoded},
      {"/broken", std::nullopt, "gzip coding cannot be read", http::ContentCoding::Decoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Streamed, with the head seen first, and kept in the response.
    for (bool streamed : {false, true}) {
      auto r = get(s.url(c.path));
      // Asks for the plain body. It makes the client send "identity" as the accepted coding,
      // checked at the end, and decode the answer if the server coded it all the same.
      r.decode_content = true;
      // Filled in by `on_head`, so the check below can tell that the coding was already known when
      // the head was shown, before any of the body.
      std::optional<http::ContentCoding> head_coding;
      std::string received;
      if (streamed) {
        r.on_head = [&](const http::Response& head) {
          head_coding = head.coding;
          return true;
        };
        r.on_body = [&](std::string_view piece) {
          received.append(piece);
          return true;
        };
      }
      auto answer = run(r);
      if (c.body) {
        ASSERT_TRUE(answer) << answer.error().text;
        // The same content must come out by both routes: collected from the callback when
        // streamed, taken from the response otherwise.
        EXPECT_EQ(streamed ? received : answer->body, *c.body);
        EXPECT_EQ(answer->coding, c.coding);
        if (streamed) {
          EXPECT_EQ(head_coding, c.coding);
        }
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, ErrorKind::Other);
        EXPECT_NE(answer.error().text.find(c.error), std::string::npos) << answer.error().text;
        // Only an unknown coding is held to delivering nothing. For "/cut" and "/broken" the fault
        // shows in the middle of the data, when some decoded bytes may already have been passed
        // on.
        if (streamed && c.coding == http::ContentCoding::Encoded) {
          EXPECT_EQ(received, "") << "no coded byte reaches the receiver";
          EXPECT_EQ(head_coding, http::ContentCoding::Encoded) << "the head is seen before the failure";
        }
      }
    }
  }
  // Without the switch nothing is asked and the body comes as it was sent.
  auto r = get(s.url("/gzip"));
  auto raw = run(r);
  ASSERT_TRUE(raw) << raw.error().text;
  EXPECT_EQ(raw->body, gz);
  EXPECT_EQ(raw->coding, http::ContentCoding::Encoded);

  std::lock_guard lock(m);
  // Ten cases, each sent kept and streamed, and the one request without the switch make 21. The
  // first 20 must have asked for "identity", the last for nothing.
  ASSERT_EQ(asked.size(), 2 * std::size(cases) + 1);
  for (std::size_t i = 0; i + 1 < asked.size(); ++i) EXPECT_EQ(asked[i], "identity") << i;
  EXPECT_EQ(asked.back(), "");
}

TEST(Http, EightConcurrentRequestsShareTheRunTime) {
  fakes::LocalServer s;
  // Every handler waits until all eight requests are in (or 10 s passed), so
  // the answers come only when the client really has them all open at once.
  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  s.server().Get(R"(/item/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock lock(m);
      // `most` only grows, so once the eighth request is in, the condition stays true for all
      // waiting handlers even though some of them are already answering.
      most = std::max(most, ++in_flight);
      cv.notify_all();
      // The wait gives up the lock, which lets the other handlers in to count themselves. After 10
      // s it returns anyway, so a client that sends one request after another fails the count
      // below instead of blocking for good.
      cv.wait_for(lock, 10s, [&] { return most >= 8; });
    }
    res.set_content("item " + req.matches[1].str(), "text/plain");
  });
  s.start();

  // Made at its full size before any task starts: the tasks hold references to its elements, and a
  // vector that grew would move them.
  std::vector<std::promise<Outcome<http::Response>>> results(8);
  for (int i = 0; i < 8; ++i) {
    rt::spawn([](std::string url, std::promise<Outcome<http::Response>>& out) -> rt::Task<void> {
      http::Request r;
      r.url = url;
      // Longer than the handlers' 10 s wait, so if fewer than eight arrive the test reports the
      // count and not a time-out.
      r.timeout = 20s;
      out.set_value(co_await http::send(std::move(r)));
    }(s.url("/item/" + std::to_string(i)), results[i]));
  }
  for (int i = 0; i < 8; ++i) {
    auto f = results[i].get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().text;
    // Each answer must belong to its own request, not merely be one of the eight.
    EXPECT_EQ(r->body, "item " + std::to_string(i));
  }
  std::lock_guard lock(m);
  EXPECT_EQ(most, 8);
}

TEST(Http, FreshConnectionsAreNotReused) {
  fakes::LocalServer s;
  std::vector<int> ports;
  std::mutex m;
  s.server().Get("/who", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    // The client's port identifies its connection: two requests with the same port came over the
    // same one.
    ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  s.start();

  ASSERT_TRUE(run(get(s.url("/who"))));
  ASSERT_TRUE(run(get(s.url("/who"))));
  auto fresh = get(s.url("/who"));
  fresh.fresh_connection = true;
  ASSERT_TRUE(run(fresh));
  // Sent twice, because a fresh connection must not be handed to the next request that asks for a
  // fresh one either.
  ASSERT_TRUE(run(fresh));
  std::lock_guard lock(m);
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0], ports[1]) << "a pooled connection is reused";
  EXPECT_NE(ports[2], ports[1]);
  EXPECT_NE(ports[3], ports[2]);
}

// A keep-alive peer whose answer to "/broken" carries more bytes than its
// Content-Length says, in the same packet or a moment later; every other
// path gets a proper answer. It records which connection each request came on.
class OverlongAnswerPeer {
 public:
  // `later` picks how the extra bytes come: false puts them into the same send as the answer, true
  // sends them 100 ms after it.
  explicit OverlongAnswerPeer(bool later) : later_(later) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] {
      // Connections are numbered from 1 in the order they are accepted; the recorded requests
      // refer to these numbers.
      for (int n = 1;; ++n) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // `connections_` is extended under the lock here, while the destructor reads it without
        // one. That works because the destructor joins this thread first, after which the list no
        // longer changes.
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, c, n] { serve(c, n); });
      }
    });
  }
  // The order matters. The accepting thread is ended first, so that no connection can be added;
  // then the open sockets are shut down, which makes their blocked `recv` return; then the threads
  // are joined. The lock is given up before these joins because `serve` takes it on its way out
  // and would otherwise never finish.
  ~OverlongAnswerPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepting_.join();
    {
      std::lock_guard lock(mutex_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // (connection number, path) of every request, in order.
  std::vector<std::pair<int, std::string>> requests() const {
    // Returns a copy made under the lock, so the caller can go through the list while connections
    // are still being served.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // How many answers' extra bytes have been sent.
  int extras_sent() const { return extras_sent_.load(); }

 private:
  // Serves one keep-alive connection until the client closes it or the destructor shuts it down.
  // It understands only requests without a body, since it takes the blank line as the end of a
  // request.
  void serve(int c, int n) {
    {
      std::lock_guard lock(mutex_);
      open_.push_back(c);
    }
    // Lives across reads: a request may come in several pieces, and the rest of one read may be
    // the start of the next request.
    std::string buffer;
    char chunk[4096];
    for (;;) {
      auto got = ::recv(c, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      buffer.append(chunk, std::size_t(got));
      // Answers each complete request in the buffer before reading again, and looks for the next
      // blank line only after the handled request has been erased.
      for (auto end = buffer.find("\r\n\r\n"); end != std::string::npos; end = buffer.find("\r\n\r\n")) {
        const std::string line = buffer.substr(0, buffer.find("\r\n"));
        buffer.erase(0, end + 4);
        // The path lies between the two spaces of the request line and starts at 4, after "GET ".
        // For "GET /broken HTTP/1.1" the second space is at 11, so 7 characters are taken:
        // "/broken".
        const std::string path = line.substr(4, line.find(' ', 4) - 4);
        {
          std::lock_guard lock(mutex_);
          requests_.emplace_back(n, path);
        }
        auto say = [c](std::string_view bytes) { (void)::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL); };
        if (path != "/broken") {
          say("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nworld");
        } else if (later_) {
          say("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
          // Long enough for the client to finish the answer and put the connection back for reuse
          // before the stray bytes reach it.
          std::this_thread::sleep_for(100ms);
          say("BYTES AFTER THE END");
        } else {
          say("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloBYTES AFTER THE END");
        }
        // Counted after the sending, so a test that has seen the count knows that the extra bytes
        // are on their way.
        if (path == "/broken") ++extras_sent_;
      }
    }
    std::lock_guard lock(mutex_);
    // Taken off the list before the close and under the same lock. The system may give the number
    // of a closed socket to a new one, and the destructor must not shut down that other socket.
    std::erase(open_, c);
    ::close(c);
  }

  bool later_ = false;
  std::atomic<int> extras_sent_{0};
  int fd_ = -1;
  int port_ = 0;
  std::thread accepting_;
  // Guards `connections_`, `open_` and `requests_`; mutable so that the const `requests()` can
  // lock it.
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<int> open_;
  std::vector<std::pair<int, std::string>> requests_;
};

// An answer longer than its Content-Length breaks the connection's framing:
// the next request goes out on a new connection and gets its own answer,
// whether the extra bytes came with the answer or after it.
TEST(Http, AConnectionWhoseAnswerBrokeItsFramingIsNotUsedAgain) {
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "the extra bytes a moment after the answer" : "the extra bytes with the answer");
    OverlongAnswerPeer peer(later);
    auto first = run(get(peer.url("/broken")));
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->body, "hello");
    // Without this wait the second request could leave before the stray bytes were sent, and the
    // variant with later bytes would not test what it is for.
    ASSERT_TRUE(eventually([&] { return peer.extras_sent() == 1; }, 20s));   // the extra bytes are on their way
    auto second = run(get(peer.url("/next")));
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->body, "world");
    auto third = run(get(peer.url("/next")));
    ASSERT_TRUE(third) << third.error().text;
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 3u);
    // Expected connection numbers are 1, 2, 2. The second request must avoid the spoiled
    // connection, and the third must reuse the second's, which shows that the client drops only
    // the bad one and does not stop pooling.
    EXPECT_EQ(seen[0], std::pair(1, std::string("/broken")));
    EXPECT_EQ(seen[1], std::pair(2, std::string("/next"))) << "a new connection";
    EXPECT_EQ(seen[2], std::pair(2, std::string("/next"))) << "a sound connection is kept";
  }
}

TEST(Http, ExplicitProxyAndNoProxy) {
  fakes::LocalServer target;
  target.server().Get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  target.start();
  fakes::LocalServer proxy;
  std::string seen_target;
  // Runs before any route is looked up, so the proxy answers whatever address it is asked for and
  // the request never travels on to the target.
  proxy.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    seen_target = req.target;
    res.set_content("via proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.start();

  auto r = get(target.url("/direct"));
  r.proxy = http::Proxy::explicit_url(proxy.url());
  auto via = run(r);
  ASSERT_TRUE(via) << via.error().text;
  EXPECT_EQ(via->body, "via proxy");
  // A proxy is given the full address in the request line, where a server asked directly would see
  // only "/direct".
  EXPECT_EQ(seen_target, target.url("/direct"));

  // The same request again with only the proxy changed: it now has to reach the target's own
  // handler.
  r.proxy = http::Proxy::none();
  auto direct = run(r);
  ASSERT_TRUE(direct) << direct.error().text;
  EXPECT_EQ(direct->body, "direct");
}

TEST(Http, OnlyHttpAndHttpsAreSpoken) {
  // The last entry has no scheme at all and must fail as well, instead of being read as the name
  // of a host.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "not a url"}) {
    auto out = run(get(url));
    EXPECT_FALSE(out) << url;
  }
}

// Every transfer (game files, reports, self-update, the patch service) is sent
// to its address as the client's reader reads it, with no scheme guessed. The
// listener is also the proxy of each request, so a guessed plain-http request
// to any host would arrive there.
TEST(Http, AnAddressWithoutItsSlashesIsNoAddressAndNoSchemeIsGuessed) {
  fakes::TcpRecorder listener;
  const std::string port = std::to_string(listener.port());
  const std::string proxy = "http://127.0.0.1:" + port;
  // Forms in which a lenient client might fill in what is absent: a scheme without slashes, with
  // different ports and letter case, a bare path, a host with no scheme, and slashes with no
  // scheme.
  const std::string refused[] = {"https:443/version.txt", "https:" + port + "/list.z", "HTTPS:443/x", "http:80/x",
                                 "g/version.txt", "127.0.0.1:" + port + "/x", "//127.0.0.1:" + port + "/x"};
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    // Through the proxy a guessed request to any host would show up at the listener; without it
    // only one to the listener's own port would. Both must be refused while the address is read.
    for (auto via : {http::Proxy::explicit_url(proxy), http::Proxy::none()}) {
      auto r = get(url);
      r.proxy = via;
      auto out = run(r);
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().text.starts_with("URL rejected: ")) << out.error().text;
      EXPECT_EQ(out.error().kind, ErrorKind::Other);
    }
    // A connection might reach the listener a little after the transfer has failed, so the test
    // lets it come to rest before it counts.
    ASSERT_TRUE(listener.wait_settled(10s));
    // The text after `<<` is evaluated only when the check fails, that is when something has
    // arrived, so `front()` is not called on an empty list.
    EXPECT_EQ(listener.connections(), 0u) << listener.received().front();
    listener.clear();
  }

  // One slash is enough for the reader: this is https and goes out as https.
  auto r = get("https:/127.0.0.1:" + port + "/x?secret=1");
  r.proxy = http::Proxy::none();
  r.timeout = 3s;
  EXPECT_FALSE(run(r));
  ASSERT_TRUE(listener.wait_settled(10s));
  auto arrived = listener.received();
  ASSERT_EQ(arrived.size(), 1u);
  ASSERT_FALSE(arrived[0].empty());
  // 0x16 is the record type that opens a TLS handshake; a plain HTTP request would begin with the
  // letter of its method.
  EXPECT_EQ(arrived[0][0], '\x16') << "a TLS handshake";
  EXPECT_EQ(arrived[0].find("secret"), std::string::npos);
}

namespace {

// A server that streams `size` bytes of a counting pattern in 64 KiB pieces and
// tells how far it got.
struct StreamingServer {
  explicit StreamingServer(std::size_t size) : size(size) {
    // A paused client stops reading, so the server's write blocks for as long as the pause lasts.
    // The limit is raised to 30 s so that the server does not give up on the transfer in that
    // time.
    s.server().set_write_timeout(30, 0);
    s.server().Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      ports.insert(req.remote_port);
      res.set_content_provider(this->size, "application/octet-stream",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::string piece(std::min<std::size_t>(length, 65536), '\0');
                                 // Computed from the position in the whole body, not in the piece,
                                 // so a receiver can check bytes by their offset however the
                                 // stream is cut up.
                                 for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = pattern(offset + i);
                                 if (!sink.write(piece.data(), piece.size())) return false;
                                 // Updated only after the write succeeded. It counts what went
                                 // into the socket, which can be ahead of what the client has
                                 // read.
                                 sent = offset + piece.size();
                                 return true;
                               });
    });
    s.start();
  }
  // Each letter stands for 7 bytes and the pattern repeats after 182: offsets 0 to 6 give 'a', 7
  // gives 'b', 181 gives 'z' and 182 is 'a' again.
  static char pattern(std::size_t i) { return static_cast<char>('a' + (i / 7) % 26); }

  fakes::LocalServer s;
  std::size_t size;
  std::atomic<std::size_t> sent{0};
  std::atomic<int> requests{0};
  std::set<int> ports;
};

}  // namespace

TEST(HttpPause, APausedTransferReadsNothingKeepsItsConnectionAndResumes) {
  // 48 MiB is far more than the socket buffers on both sides can hold, so a client that stops
  // reading really does bring the server to a halt.
  StreamingServer server(48u << 20);
  auto r = get(server.s.url("/big"));
  r.timeout = 0s;
  r.stall_timeout = 1s;   // the pause below is longer: paused time does not count
  r.pause = std::make_shared<http::PauseSwitch>();
  std::atomic<std::size_t> received{0};
  std::atomic<bool> pattern_ok{true};
  std::atomic<int> chunks_while_paused{0};
  auto pause = r.pause;
  // Runs on the transfer's side while the test thread watches, hence the atomics. The callback has
  // its own copy of the shared pointer to the switch, so it does not reach back into the request.
  r.on_body = [&, pause](std::string_view chunk) {
    if (pause->paused()) ++chunks_while_paused;
    std::size_t at = received.load();
    // Looks at every 4093rd byte of a chunk, which is enough to notice data out of place without
    // slowing a 48 MiB transfer. `at` is the offset of the chunk's first byte because `received`
    // is raised only after the loop.
    for (std::size_t i = 0; i < chunk.size(); i += 4093) {
      if (chunk[i] != StreamingServer::pattern(at + i)) pattern_ok = false;
    }
    // The receiver itself pauses the transfer after its first megabyte.
    if (received.fetch_add(chunk.size()) < (1u << 20) && received.load() >= (1u << 20)) pause->set(true);
    return true;
  };
  auto done = std::async(std::launch::async, [&] { return run(r); });

  ASSERT_TRUE(testing_support::eventually([&] { return pause->paused(); }, 20s));
  // The socket buffers fill, then the server waits.
  std::size_t sent = 0;
  // The server counts as halted when its figure is the same before and after 500 ms; until then
  // the check is repeated with the new figure.
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        sent = server.sent.load();
        std::this_thread::sleep_for(500ms);
        return server.sent.load() == sent;
      },
      30s));
  std::size_t got = received.load();
  // Together with the wait above, the pause is now well past the 1 s stall limit, so a client that
  // counted paused time would have failed by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(received.load(), got) << "no byte reaches the receiver while paused";
  EXPECT_EQ(server.sent.load(), sent) << "nothing is read from the connection while paused";
  // If the client went on reading in secret, nearly all 48 MiB would have been sent; staying under
  // 40 shows that the pause reaches back to the server.
  EXPECT_LT(sent, std::size_t{40} << 20) << "the server was held back";
  EXPECT_EQ(chunks_while_paused.load(), 0);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

  pause->set(false);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto out = done.get();
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(received.load(), server.size);
  EXPECT_TRUE(pattern_ok.load());
  // A single request means the pause kept the connection and did not end the transfer to start
  // again with a range.
  EXPECT_EQ(server.requests.load(), 1) << "the same request went on";
  EXPECT_EQ(http::active_transfers(), 0u);
}

TEST(HttpPause, ASwitchOnBeforeTheStartHoldsTheBodyAndAPauseFromAnotherThreadWorksToo) {
  StreamingServer server(4u << 20);
  auto r = get(server.s.url("/big"));
  r.timeout = 0s;
  r.pause = std::make_shared<http::PauseSwitch>();
  // Set before the request is sent, so not even the first piece of the body may be delivered.
  r.pause->set(true);
  std::atomic<std::size_t> received{0};
  r.on_body = [&](std::string_view chunk) {
    received += chunk.size();
    return true;
  };
  auto pause = r.pause;
  auto done = std::async(std::launch::async, [&] { return run(r); });
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(received.load(), 0u);
  // Pause and resume from this thread while the bytes flow.
  pause->set(false);
  ASSERT_TRUE(testing_support::eventually([&] { return received.load() > 0; }, 20s));
  // At most 20 pauses of 20 ms, fewer if the transfer ends sooner. Each round ends with the switch
  // off, so the loop cannot leave the transfer paused for the wait below.
  for (int i = 0; i < 20 && done.wait_for(0s) != std::future_status::ready; ++i) {
    pause->set(true);
    std::this_thread::sleep_for(20ms);
    pause->set(false);
  }
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto out = done.get();
  ASSERT_TRUE(out) << out.error().text;
  // An exact total shows that no chunk was lost or delivered twice around the quick switches.
  EXPECT_EQ(received.load(), server.size);
}

TEST(HttpPause, StallTimeOutCountsOnlyUnpausedTimeAndAConnectTimeOutEndsADeadConnect) {
  fakes::LocalServer s;
  s.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("first bytes", 11);
      s.wait_for_stop(30s);
      return false;
    });
  });
  s.start();
  // Paused for most of the time: no stall until resumed, then the stall counts.
  auto r = get(s.url("/stall"));
  r.timeout = 0s;
  r.stall_timeout = 1s;
  r.pause = std::make_shared<http::PauseSwitch>();
  auto pause = r.pause;
  std::atomic<bool> first{false};
  // Pauses from within the first chunk, so from then on the silence of the server falls into
  // paused time.
  r.on_body = [&, pause](std::string_view) {
    first = true;
    pause->set(true);
    return true;
  };
  auto done = std::async(std::launch::async, [&] { return run(r); });
  ASSERT_TRUE(testing_support::eventually([&] { return first.load(); }, 20s));
  // 2.5 s is more than twice the stall limit of 1 s, so the transfer survives only if paused time
  // is left out.
  EXPECT_EQ(done.wait_for(2500ms), std::future_status::timeout) << "a paused transfer does not stall";
  // Taken before the switch goes off, so the time measured below cannot come out shorter than the
  // stall the client saw.
  auto resumed = std::chrono::steady_clock::now();
  pause->set(false);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto out = done.get();
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text.find("stalled"), std::string::npos) << out.error().text;
  // The stall limit has to start afresh at the resume: a full second is due, with 100 ms allowed
  // for timers. Counting the silence before it would fail the transfer almost at once.
  EXPECT_GE(std::chrono::steady_clock::now() - resumed, 900ms);

  // A listener whose queue is full and that never accepts: a new handshake
  // gets no answer, so the connect time-out ends it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The smallest queue there is, so a few connects that are never accepted are enough to fill it.
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because those connects that find the queue full would otherwise block the test
    // itself. Their results do not matter; they only have to occupy places.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(100ms);
  auto dead = get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
  // Only the connect limit is left to end this request; the overall one is switched off.
  dead.timeout = 0s;
  dead.connect_timeout = 500ms;
  dead.proxy = http::Proxy::none();
  auto started = std::chrono::steady_clock::now();
  auto refused = run(dead);
  auto took = std::chrono::steady_clock::now() - started;
  // Closed before the first check that can leave the test, so a failure there does not leak the
  // sockets.
  for (int c : fillers) ::close(c);
  ::close(fd);
  ASSERT_FALSE(refused);
  // The client words it "Timeout was reached", "Connection timeout after
  // 500 ms" or "Connection timed out after 500 milliseconds", by where in the
  // connect the limit struck.
  std::string text = refused.error().text;
  // The wordings differ in their capitals, so the text is lowered before the search. The parameter
  // is an `unsigned char` because `tolower` is not defined for negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos)
      << refused.error().text;
  EXPECT_EQ(refused.error().kind, ErrorKind::TimedOut);
  EXPECT_LT(took, 10s) << refused.error().text;
}

namespace {

// A server for transfers on several engines at once: "/bytes/N" answers N
// bytes of the counting pattern, "/flow" streams the pattern until `finish`
// is set, "/hang" answers only when its client has gone (it tells so). The
// client's port of every "/bytes" request is kept, in order.
struct EngineServer {
  EngineServer() {
    s.server().set_write_timeout(30, 0);
    s.server().Get(R"(/bytes/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        ports.push_back(req.remote_port);
      }
      // The size comes from the path: "/bytes/1000" gives a body of 1000 bytes, sent in pieces of
      // at most 64 KiB.
      res.set_content_provider(std::stoul(req.matches[1].str()), "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 auto piece = pattern_piece(offset, std::min<std::size_t>(length, 65536));
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    s.server().Get("/flow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        // `finish` is looked at before a piece is written, and `done` closes the chunked body
        // properly. The client therefore sees a complete answer, and `flowed` is then the exact
        // length of it.
        if (finish.load()) {
          sink.done();
          return true;
        }
        // Slows the stream to at most about 32 MB per second, so it stays in motion during the
        // test without keeping a processor busy.
        std::this_thread::sleep_for(2ms);
        auto piece = pattern_piece(offset, 65536);
        if (!sink.write(piece.data(), piece.size())) return false;
        flowed = offset + piece.size();
        return true;
      });
    });
    s.server().Get("/hang", [this](const httplib::Request& req, httplib::Response& res) {
      // Set only when the wait reports that the client has closed, not when its 30 s run out, so a
      // test can wait for this flag as proof that a cancelled transfer dropped its connection.
      if (s.wait_for_client_close(req, 30s)) hang_closed = true;
      res.set_content("never", "text/plain");
    });
    s.start();
  }
  static std::string pattern_piece(std::size_t offset, std::size_t size) {
    std::string piece(size, '\0');
    for (std::size_t i = 0; i < size; ++i) piece[i] = StreamingServer::pattern(offset + i);
    return piece;
  }
  std::vector<int> ports_seen() {
    std::lock_guard lock(mutex);
    return ports;
  }

  fakes::LocalServer s;
  std::atomic<bool> finish{false};
  std::atomic<std::size_t> flowed{0};
  std::atomic<bool> hang_closed{false};
  std::mutex mutex;
  std::vector<int> ports;
};

// A receiver that checks every byte against the counting pattern.
struct PatternCheck {
  std::atomic<std::size_t> received{0};
  std::atomic<bool> ok{true};
  bool take(std::string_view chunk) {
    std::size_t at = received.load();
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      if (chunk[i] != StreamingServer::pattern(at + i)) {
        // A wrong byte is only noted and the transfer goes on, so a test can still check the full
        // length and report both results.
        ok = false;
        break;
      }
    }
    received += chunk.size();
    return true;
  }
};

}  // namespace

TEST(HttpEngines, TransfersOnTwoEnginesAreReceivedAtOnceAndEachEngineKeepsItsConnection) {
  EngineServer server;
  constexpr std::size_t kSize = 8u << 20;
  // The receiver on engine 0 holds its engine at its first piece until the
  // transfer on engine 1 is complete: that one can only finish while engine 0
  // is held when the two engines run apart.
  std::promise<void> second_done;
  // Waited on inside the first transfer's callback, which is how that callback learns from the
  // test thread that the second transfer is over.
  auto second_done_future = second_done.get_future().share();
  std::atomic<bool> first_held{false};
  std::atomic<bool> second_finished_while_held{false};
  PatternCheck first_check, second_check;

  auto first = get(server.s.url("/bytes/" + std::to_string(kSize)));
  first.timeout = 60s;
  first.engine_hint = 0;
  // `held` belongs to the callback itself, so only the first chunk blocks and the rest pass
  // straight through to the check.
  first.on_body = [&, held = false](std::string_view chunk) mutable {
    if (!held) {
      held = true;
      first_held = true;
      // If both transfers shared an engine, the second could not finish while this waits. The wait
      // would run out after 20 s and store false, so the test would fail without hanging.
      second_finished_while_held = second_done_future.wait_for(20s) == std::future_status::ready;
    }
    return first_check.take(chunk);
  };
  auto second = get(server.s.url("/bytes/" + std::to_string(kSize)));
  second.timeout = 60s;
  second.engine_hint = 1;
  second.on_body = [&](std::string_view chunk) { return second_check.take(chunk); };

  auto first_done = std::async(std::launch::async, [&] { return run(first); });
  // The second transfer may start only once engine 0 is really blocked. This also fixes the order
  // of the recorded ports: the first request's port comes before the second's.
  ASSERT_TRUE(eventually([&] { return first_held.load(); }, 20s));
  auto second_out = run(second);
  second_done.set_value();
  ASSERT_EQ(first_done.wait_for(60s), std::future_status::ready);
  auto first_out = first_done.get();

  // With a single engine the hint 1 would wrap around to engine 0 and the checks below would mean
  // nothing.
  ASSERT_GE(http::engine_count(), 2u) << "the run time has at least two threads";
  ASSERT_TRUE(first_out) << first_out.error().text;
  ASSERT_TRUE(second_out) << second_out.error().text;
  EXPECT_TRUE(second_finished_while_held.load()) << "the second engine was held by the first";
  EXPECT_EQ(first_check.received.load(), kSize);
  EXPECT_EQ(second_check.received.load(), kSize);
  EXPECT_TRUE(first_check.ok.load());
  EXPECT_TRUE(second_check.ok.load());

  // A hint past the last engine wraps around; each engine reuses its own connection.
  auto again = [&](unsigned hint) {
    auto r = get(server.s.url("/bytes/1000"));
    r.engine_hint = hint;
    auto out = run(r);
    EXPECT_TRUE(out) << out.error().text;
  };
  auto engines = static_cast<unsigned>(http::engine_count());
  // With 4 engines, for example, hint 5 lands on engine 1 and hint 4 on engine 0. The calls run
  // one after the other, so the third recorded port is that of engine 1 and the fourth that of
  // engine 0.
  again(1 + engines);
  again(engines);
  auto ports = server.ports_seen();
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_NE(ports[0], ports[1]) << "each engine has its own connection";
  EXPECT_EQ(ports[2], ports[1]) << "the second engine's connection is reused";
  EXPECT_EQ(ports[3], ports[0]) << "the first engine's connection is reused";
  EXPECT_EQ(http::active_transfers(), 0u);
}

TEST(HttpEngines, ACancelAndATimeOutOnOneEngineLeaveTheOtherRunningAndItsPauseResumesThere) {
  EngineServer server;
  auto flow = get(server.s.url("/flow"));
  flow.timeout = 0s;
  // Longer than any wait this test makes, so a slow moment on the machine does not end the flow as
  // a stall.
  flow.stall_timeout = 20s;
  flow.engine_hint = 1;
  flow.pause = std::make_shared<http::PauseSwitch>();
  auto pause = flow.pause;
  PatternCheck check;
  flow.on_body = [&check](std::string_view chunk) { return check.take(chunk); };
  auto flow_done = std::async(std::launch::async, [&] { return run(flow); });
  // The flow must be well under way before anything happens on the other engine; otherwise its
  // progress later on would prove little.
  ASSERT_TRUE(eventually([&] { return check.received.load() >= (1u << 20); }, 20s));

  // On engine 0: a transfer cancelled by its deadline, and one that runs out of time.
  auto hang = get(server.s.url("/hang"));
  hang.timeout = 60s;
  hang.engine_hint = 0;
  auto started = std::chrono::steady_clock::now();
  // False means the 300 ms ran out first and the transfer was dropped, which is the cancellation
  // under test. `hang` is copied into the coroutine and can be used again below.
  bool finished = rt::block_on([](http::Request r) -> rt::Task<bool> {
    auto transfer = [](http::Request req) -> rt::Task<void> { (void)co_await http::send(std::move(req)); };
    co_return co_await rt::finish_within(300ms, transfer(std::move(r)));
  }(hang));
  EXPECT_FALSE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(eventually([&] { return server.hang_closed.load(); }, 10s)) << "the cancelled transfer's connection closes";
  EXPECT_EQ(http::active_transfers(), 1u) << "only the flow is carried";

  // Now the request's own limit ends it and it comes back as an error, where the cancelled
  // transfer above gave no result at all.
  hang.timeout = 300ms;
  auto timed_out = run(hang);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut) << timed_out.error().text;
  EXPECT_EQ(http::active_transfers(), 1u);

  // The flow went on meanwhile; it pauses and resumes on its own engine.
  std::size_t before = check.received.load();
  ASSERT_TRUE(eventually([&] { return check.received.load() > before; }, 20s));
  pause->set(true);
  std::size_t held = 0;
  // Chunks already on their way may still arrive just after the switch is set, so the test waits
  // until the count holds still for 300 ms and takes that figure as the point of the pause.
  ASSERT_TRUE(eventually(
      [&] {
        held = check.received.load();
        std::this_thread::sleep_for(300ms);
        return check.received.load() == held;
      },
      20s));
  pause->set(false);
  ASSERT_TRUE(eventually([&] { return check.received.load() > held; }, 20s)) << "the resumed flow moves again";
  // The flow has no end of its own; the server closes the body at its next call, and the transfer
  // then completes as a normal answer.
  server.finish = true;
  ASSERT_EQ(flow_done.wait_for(60s), std::future_status::ready);
  auto out = flow_done.get();
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->status, 200);
  EXPECT_TRUE(check.ok.load());
  // What the client took equals what the server wrote, so neither the pause nor the events on the
  // other engine lost or repeated a byte.
  EXPECT_EQ(check.received.load(), server.flowed.load());
  EXPECT_EQ(http::active_transfers(), 0u);
}
