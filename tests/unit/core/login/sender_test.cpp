// The account sender's decisions apart from the network: the logged form of a
// URL, the pauses between attempts, the kinds of failure, the UTF-8 message,
// the redacted reply excerpts and where a password may be sent.
#include "app/login/http.hpp"
#include "app/service_addresses.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace launcher;
using namespace std::chrono_literals;

TEST(AccountSender, UrlsAreLoggedAsTheirPathOnly) {
  struct Case {
    std::string url, logged;
  } cases[] = {
      {"https://account.example.com", "/"},
      {"https://account.example.com/", "/"},
      {"https://account.example.com/UserV24/refresh", "/UserV24/refresh"},
      {"https://account.example.com:8443/LoginV17/unified?account=me&password=d1g35t&sign=abc",
       "/LoginV17/unified?***"},
      {"http://127.0.0.1:1234/a?b?c", "/a?***"},
      {"/relative/path?token=T0K3N", "/relative/path?***"},
      {"no-scheme", "no-scheme"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_path_for_log(c.url), c.logged) << c.url;
}

TEST(AccountSender, RetryPausesDoubleAndGrowLongAfterABrokenConnection) {
  AccountTimes t;
  EXPECT_EQ(retry_delay(1, false, t), 500ms);
  EXPECT_EQ(retry_delay(2, false, t), 1000ms);
  EXPECT_EQ(retry_delay(1, true, t), 2000ms);
  EXPECT_EQ(retry_delay(2, true, t), 4000ms);

  // The kinds of a failed transfer (the HTTP client's tests show which end
  // gives which): a failed connect, a time limit or a reset is a network
  // failure, a connection closed under the request one with the long pause; a
  // TLS failure, a receiver's stop and anything else are other request failures.
  struct Case {
    ErrorKind kind;
    bool network, broken;
  } cases[] = {
      {ErrorKind::Connect, true, false},    // "Failed to connect to ...", "Could not resolve host: ..."
      {ErrorKind::TimedOut, true, false},   // "Operation timed out after ...", "the transfer stalled: ..."
      {ErrorKind::Reset, true, false},      // "Recv failure: Connection reset by peer", "Empty reply from server"
      {ErrorKind::Closed, true, true},      // "Send failure: Broken pipe", an HTTP/2 stream closed
      {ErrorKind::Tls, false, false},       // "SSL certificate problem: self-signed certificate"
      {ErrorKind::Other, false, false},     // "Unsupported protocol"
      {ErrorKind::Cancelled, false, false},
      {ErrorKind::HttpStatus, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_send_failure(c.kind), (SendFailure{c.network, c.broken})) << static_cast<int>(c.kind);
  }
}

TEST(AccountSender, Utf8FailureMessage) {
  EXPECT_EQ(utf8_failure_message({12, 1}), "响应体不是有效的UTF-8编码，前12字节有效，错误长度: Some(1)");
  EXPECT_EQ(utf8_failure_message({0, std::nullopt}), "响应体不是有效的UTF-8编码，前0字节有效，错误长度: None");
}

TEST(AccountSender, ReplyExcerptsCarryNoPersonalValues) {
  const std::string secret_reply =
      R"({"code":200,"msg":"登录成功","data":{"account":"tessa_player","alias":"Tessa","is_cert":"1",)"
      R"("mobile":"13800138000","bind_phone":13800138000,"birth_date":"1990-01-01","token":"T0K3N-xyz",)"
      R"("age":30,"code":"qr-C0DE","base64_qr":"iVBORw0KGgo","extra":["list-value",12345678]}})";
  std::string excerpt = redacted_excerpt(secret_reply, 10000);
  for (const char* secret : {"tessa_player", "Tessa", "13800138000", "1990-01-01", "T0K3N", "qr-C0DE", "iVBORw0KGgo",
                             "list-value", "12345678"}) {
    EXPECT_EQ(excerpt.find(secret), std::string::npos) << secret << " in " << excerpt;
  }
  // What helps to read a failure stays: the keys, the code, the message, short numbers.
  for (const char* kept : {"\"code\":200", "\"msg\":\"登录成功\"", "\"account\":\"***\"", "\"age\":30", "\"mobile\""})
    EXPECT_NE(excerpt.find(kept), std::string::npos) << kept << " in " << excerpt;

  // Broken or cut replies: an unfinished value is hidden to its end, an HTML
  // page stays readable, and the cut counts characters.
  EXPECT_EQ(redacted_excerpt(R"({"data":{"token":"T0K3N)", 200), R"({"data":{"token":"***)");
  EXPECT_EQ(redacted_excerpt("<html><body>502 Bad Gateway</body></html>", 200),
            "<html><body>502 Bad Gateway</body></html>");
  EXPECT_EQ(redacted_excerpt(R"({"msg":"中文中文中文"})", 10), R"({"msg":"中文)");
  EXPECT_EQ(redacted_excerpt(R"(["tessa_player","Tessa",13800138000,3])", 200), R"(["***","***",***,3])");
  EXPECT_EQ(redacted_excerpt(R"({"a\"b":"x\"y"})", 200), R"({"a\"b":"***"})");
}

// Every run of seven or more digits is replaced, inside the kept message and
// inside keys as well; shorter runs stay.
TEST(AccountSender, ReplyExcerptsMaskLongDigitRunsInMessagesAndKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"code":500,"msg":"手机号13812345678已被注册"})", R"({"code":500,"msg":"手机号***已被注册"})"},
      {R"({"msg":"13812345678"})", R"({"msg":"***"})"},
      {R"({"msg":"订单1234567与123456"})", R"({"msg":"订单***与123456"})"},
      {R"({"msg":"1234567 8901234\n4567890"})", R"({"msg":"*** ***\n***"})"},
      {R"({"13812345678":1,"u123456":2})", R"({"***":1,"u123456":2})"},
      {R"({"user_13812345678":{"msg":"ok"}})", R"({"user_***":{"msg":"ok"}})"},
      {R"({"msg":"手机号13812345678)", R"({"msg":"手机号***)"},   // cut short
  };
  for (const auto& [reply, excerpt] : cases) EXPECT_EQ(redacted_excerpt(reply, 200), excerpt) << reply;
}

// Where a password may go: https anywhere, plain http only to this machine in
// test mode (and then with no proxy); each decided on the address as the
// client reads it, and the text sent is that reading's.
TEST(AccountSender, PasswordsGoOverHttpsOrInTestModeToThisMachine) {
  struct Case {
    std::string url;
    std::optional<std::string> sent;   // the text that is sent; nothing: refused
    bool in_clear = false;
  } cases[] = {
      {"https://account.example.com/LoginV17/unified?a=1", "https://account.example.com/LoginV17/unified?a=1"},
      {"http://127.0.0.1:8080/LoginV17/unified", "http://127.0.0.1:8080/LoginV17/unified", true},
      {"https://acc.example//LoginV17/unified?k=%20%2B", "https://acc.example//LoginV17/unified?k=%20%2B"},
      {"https://127.0.0.1:8443/x", "https://127.0.0.1:8443/x"},
      {"http://localhost:8080/x", "http://localhost:8080/x", true},
      {"http://LOCALHOST:8080/x", "http://LOCALHOST:8080/x", true},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", true},
      {"HTTPS:/account.example.com/x", "https://account.example.com/x"},
      {"http://0x7f.1:8080/x", "http://127.0.0.1:8080/x", true},   // the client connects to 127.0.0.1
      {"http://account.example.com/LoginV17/unified?password=x", std::nullopt},
      {"http://127.0.0.1.example.com/x", std::nullopt},
      {"http://127.0.0.1\\@evil.example/x", std::nullopt},  // the client's host is evil.example
      {"http:/127.0.0x.1./x", std::nullopt},                  // a name, not an address
      {"http://127.0.0.999/x", std::nullopt},
      {"http://127.0.0.1./x", std::nullopt},
      {"https:443/LoginV17/unified?password=x", std::nullopt},  // no address: no guessed http
      {"HTTPS:443", std::nullopt},
      {"127.0.0.1:8080/x", std::nullopt},
      {"ftp://127.0.0.1/x", std::nullopt},
      {std::string("https://a.example/x\0@evil", 25), std::nullopt},
      {"not a url", std::nullopt},
  };
  auto refusal_is_plain = [](const std::string& error) {
    EXPECT_TRUE(error.starts_with("builder error: ")) << error;
    EXPECT_EQ(error.find("password"), std::string::npos) << error;
  };
  // The test programs start in test mode.
  ASSERT_TRUE(in_test_mode());
  for (const auto& c : cases) {
    auto r = secret_route(c.url);
    ASSERT_EQ(r.has_value(), c.sent.has_value()) << c.url << ": " << (r ? r->url : r.error().text);
    if (r) {
      EXPECT_EQ(r->url, *c.sent);
      EXPECT_EQ(r->in_clear, c.in_clear) << c.url;
    } else {
      refusal_is_plain(r.error().text);
    }
  }

  // Outside test mode plain http carries no password at all; https does.
  start_service_addresses(ServiceAddresses{});
  ASSERT_FALSE(in_test_mode());
  for (const auto& c : cases) {
    auto r = secret_route(c.url);
    ASSERT_EQ(r.has_value(), c.sent.has_value() && !c.in_clear) << c.url;
    if (!r) refusal_is_plain(r.error().text);
  }
  set_test_mode();
}
