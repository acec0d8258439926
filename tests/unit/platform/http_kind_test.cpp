// The kinds of a failed transfer, from curl's result and the system error on
// the socket: the account sender waits longer only after a connection that was
// closed under the request (a broken pipe, a closed HTTP/2 stream).
#include "platform/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

using launcher::ErrorKind;

TEST(HttpFailureKind, FromTheTransfersEnd) {
  struct Case {
    CURLcode code;
    long os_errno;
    ErrorKind kind;
  } cases[] = {
      {CURLE_SEND_ERROR, EPIPE, ErrorKind::Closed},         // "Send failure: Broken pipe"
      {CURLE_RECV_ERROR, EPIPE, ErrorKind::Closed},         // "Recv failure: Broken pipe"
      {CURLE_HTTP2_STREAM, 0, ErrorKind::Closed},           // the peer closed the stream
      {CURLE_SEND_ERROR, ECONNRESET, ErrorKind::Reset},     // "Send failure: Connection reset by peer"
      {CURLE_RECV_ERROR, ECONNRESET, ErrorKind::Reset},     // "Recv failure: Connection reset by peer"
      {CURLE_RECV_ERROR, 0, ErrorKind::Reset},
      {CURLE_GOT_NOTHING, EPIPE, ErrorKind::Reset},         // "Empty reply from server"
      {CURLE_PARTIAL_FILE, 0, ErrorKind::Reset},            // an answer cut short
      {CURLE_HTTP2, 0, ErrorKind::Reset},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, ErrorKind::Connect},
      {CURLE_OPERATION_TIMEDOUT, 0, ErrorKind::TimedOut},
      {CURLE_PEER_FAILED_VERIFICATION, 0, ErrorKind::Tls},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::http::failure_kind(c.code, c.os_errno), c.kind)
        << curl_easy_strerror(c.code) << ", errno " << c.os_errno;
  }
}
