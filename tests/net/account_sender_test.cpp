// The account sender against the fake account service: the three attempts
// with their proxies and pauses, the statuses, every malformed reply, a
// service that hangs or drops the connection, a dead proxy, redirects, the
// quiet mode of the QR polls, and logs and reports without the request's query.
#include "app/login/http.hpp"
#include "app/login/params.hpp"
#include "app/service_addresses.hpp"
#include "app/translations.hpp"
#include "base/crypto.hpp"
#include "platform/http.hpp"

#include "account_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

using namespace account_test;

namespace {

// This path both builds the request URLs and names the fake service's scripted replies and
// recorded requests, so a scripted reply reaches only a sign-in sent to the same path.
constexpr const char kLogin[] = "/LoginV17/unified";

// A signed account sign-in URL of the demo account.
std::string login_url() {
  auto demo = fakes::FakeAccountService::demo_account();
  ParamList params{{"account", demo.account}, {"password", md5_hex(demo.password)}};
  std::string sign = build_common_params(params, LoginKind::User);
  // The signature is computed first and appended last: the fake service answers a request whose
  // sign stands elsewhere with "sign is not the last parameter".
  params.emplace_back("sign", sign);
  return build_request_url(kLogin, params);
}

// Blocks the test's thread until the sender has given its final result, retries included, so a
// test can read the log and the request counts right after it.
AccountReply<UserLoginData> send_login(bool verbose = true) {
  return rt::block_on(send_account_request<UserLoginData>(login_url(), verbose));
}

// The environment's proxy for plain http, for the life of the object.
class ProxyEnvironment {
 public:
  // Clears the variables that could send the request elsewhere or exempt its host, then sets
  // http_proxy alone. A no_proxy left over from the outer environment could make a proxy test pass
  // for the wrong reason.
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      const char* v = std::getenv(name);
      // The value is copied before the variable is unset, because the pointer from getenv may not
      // outlive the change. An unset variable is kept as nullopt, apart from one set to an empty
      // string.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("http_proxy", proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      // A variable that was not set before is removed again; setting it to an empty string would
      // leave a different environment for the following tests.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each test starts from fresh start options and its own log capture. The capture is a member, so
// it is already there during SetUp and still holds the whole test's lines when TearDown searches
// them.
class AccountSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set anew before each test, because some tests change the times or the service's address and
    // do not put them back.
    start_with(quick_times());
    account_service();
  }
  void TearDown() override {
    // No line and no report ever shows the query: the signature, the digest,
    // the account or the token.
    auto demo = fakes::FakeAccountService::demo_account();
    for (const auto& line : log.lines()) {
      // "tok-" is searched as a prefix, so that it finds a token such as "tok-arr" whatever
      // follows it.
      for (const std::string& secret : {std::string("sign="), std::string("account="), md5_hex(demo.password),
                                        std::string("tok-"), demo.account, demo.phone}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
      }
    }
  }
  // The service's record is not emptied between requests, so tests take this count beforehand and
  // compare the difference.
  std::size_t login_requests() const { return account_service().requests(kLogin).size(); }

  LogCapture log;
};

}  // namespace

TEST_F(AccountSenderTest, AStatusOfItsOwnStillCarriesTheEnvelope) {
  auto before = login_requests();
  // Only the HTTP status is unusual here; the body is still a whole envelope with code 200. The
  // sender logs the status and judges the reply by its body, so one request is enough.
  account_service().script(kLogin, {fakes::AccountReply::status_code(500)});
  auto reply = send_login();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->code, 200);
  ASSERT_TRUE(reply->data);
  EXPECT_EQ(reply->data->account, "tessa_player");
  EXPECT_EQ(login_requests(), before + 1) << "no retry";
  EXPECT_FALSE(log.matching("[HTTP] 收到响应，状态码: 500 Internal Server Error, URL: /LoginV17/unified?***").empty());
  EXPECT_FALSE(log.matching("[HTTP] HTTP状态码异常: 500 Internal Server Error").empty());
  EXPECT_FALSE(log.matching("[HTTP] 请求处理完成，总耗时: ").empty());
  EXPECT_FALSE(log.matching("尝试次数: 1, URL: /LoginV17/unified?***").empty());
  auto accepted = account_service().requests(kLogin).back();
  EXPECT_TRUE(accepted.accepted) << accepted.problem;
}

// Each case scripts a single bad reply. If the sender retries, the second attempt meets the
// service's normal answer, so every case ends with code 200 and only the number of requests tells
// a retry from a lenient reading.
TEST_F(AccountSenderTest, MalformedRepliesAreRetriedOrReadLeniently) {
  // The user record as a JSON array instead of an object: fields are read by position, and the
  // first element becomes the account.
  const std::string user = R"(["arr_account","","1","","","","",1,0,"tok-arr",20,0,0,0,1])";
  struct Case {
    const char* label;
    fakes::AccountReply reply;
    // The two bodies that are not UTF-8 mark the limit: 1000 bytes cause a retry, while 999 bytes
    // are logged and still read on the first attempt.
    bool retried;              // the first attempt fails and the second is read
    // Null when the reply is read without any complaint, as with the array-form record; the log is
    // then not searched.
    const char* line;          // a line of the failure (or of the lenient reading)
  } cases[] = {
      {"502 page", fakes::AccountReply::status_code(502, "<html><body>Bad Gateway</body></html>"), true,
       "[HTTP] JSON解析失败: "},
      {"garbage", fakes::AccountReply::garbage(), true, "响应内容前200字符: <html><body>"},
      {"duplicate keys", fakes::AccountReply::raw(R"({"code":200,"code":200,"msg":""})"), true, "duplicate field"},
      {"trailing data", fakes::AccountReply::raw(R"({"code":200,"msg":"","data":{"account":"x"}} {"more":1})"), true,
       "trailing characters"},
      {"null msg", fakes::AccountReply::raw(R"({"code":200,"msg":null})"), true, "field `msg`"},
      {"1000 bytes not UTF-8", fakes::AccountReply::invalid_utf8(1000), true, "响应体长度: 1000字节"},
      {"closed mid-body", fakes::AccountReply::close(), true, "[HTTP] 读取响应体失败: "},
      {"999 bytes not UTF-8", fakes::AccountReply::invalid_utf8(999), false, "响应体长度: 999字节"},
      {"array-form record", fakes::AccountReply::raw(R"({"code":200,"msg":"","data":)" + user + "}"), false, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto before = login_requests();
    account_service().script(kLogin, {c.reply});
    auto reply = send_login();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(login_requests(), before + (c.retried ? 2 : 1));
    EXPECT_EQ(reply->code, 200);
    ASSERT_TRUE(reply->data);
    if (std::string(c.label) == "array-form record") {
      EXPECT_EQ(reply->data->account, "arr_account");
    }
    if (c.line) {
      EXPECT_FALSE(log.matching(c.line).empty()) << log.all();
      EXPECT_TRUE(reported(log, c.line)) << c.line;
    }
  }
  // The decoding message names the valid bytes and the bad sequence's length.
  EXPECT_FALSE(log.matching("[HTTP] 响应体不是有效的UTF-8编码，前").empty());
  EXPECT_FALSE(log.matching("字节有效，错误长度: Some(1)，URL: /LoginV17/unified?***").empty());
  EXPECT_TRUE(reported(log, "[HTTP] JSON解析失败: "));
}

TEST_F(AccountSenderTest, ARefusedConnectionIsTriedThreeTimesWithGrowingPauses) {
  // Default times replace the quick ones because this test measures the real pauses. Nothing
  // listens on the port, so the attempts themselves should fail fast and the pauses, 500 + 1000 =
  // 1500 ms, make up the lower bound.
  start_with(AccountTimes{}, "http://127.0.0.1:" + std::to_string(closed_port()));
  const auto start = std::chrono::steady_clock::now();
  auto reply = send_login();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, translate("request_failed"));
  EXPECT_GE(took, 1500ms) << "500 ms and 1000 ms before the second and the third attempt";
  EXPECT_LT(took, 10s);
  EXPECT_EQ(log.matching("[HTTP] 发送请求失败: ").size(), 3u) << log.all();
  // Three attempts have two pauses between them, so there is a line for the first and the second
  // retry and none for a third.
  EXPECT_EQ(log.matching("[HTTP] 第1次重试，等待500ms后重试: /LoginV17/unified?***").size(), 1u);
  EXPECT_EQ(log.matching("[HTTP] 第2次重试，等待1000ms后重试: /LoginV17/unified?***").size(), 1u);
  auto last = log.matching("[HTTP] 请求失败，已重试3次，总耗时: ");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find(", URL: /LoginV17/unified?***, 错误: 网络错误: "), std::string::npos) << last[0];
  EXPECT_EQ(log.matching("[HTTP] 请求最终失败，总耗时: ").size(), 1u);
  EXPECT_FALSE(log.matching(" at app\\login\\http.cpp :").empty()) << "reported lines carry their source line";
  EXPECT_TRUE(reported(log, "[HTTP] 发送请求失败: "));
  EXPECT_TRUE(reported(log, "[HTTP] 请求最终失败，总耗时: "));
}

// Plain http to this machine (test mode) never goes through a proxy: with a
// dead one in the environment the first attempt reaches the service. (The
// attempts' turns of proxy and no proxy are the https requests': see the TLS
// test.)
TEST_F(AccountSenderTest, ARequestInClearToThisMachineGoesAroundTheProxyAtOnce) {
  // Nothing listens at the proxy's port, so a first attempt sent through it would fail and leave a
  // send-failure line. One request and no such line show that it went direct.
  ProxyEnvironment proxy("http://127.0.0.1:" + std::to_string(closed_port()));
  auto before = login_requests();
  auto reply = send_login();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(login_requests(), before + 1);
  EXPECT_FALSE(log.matching("尝试次数: 1").empty()) << log.all();
  EXPECT_TRUE(log.matching("[HTTP] 发送请求失败: ").empty()) << log.all();
}

TEST_F(AccountSenderTest, AHangingServiceIsLeftByTheClientAndTheAttemptLimit) {
  // The client's own limit ends each attempt, and the connection is closed.
  auto times = quick_times();
  times.request_timeout = 400ms;
  start_with(times);
  // One hang for each of the three attempts; with fewer, a later attempt would get a normal answer
  // and the sign-in would succeed.
  std::vector<fakes::AccountReply> hangs(3, fakes::AccountReply::hang());
  account_service().script(kLogin, hangs);
  auto reply = send_login();
  ASSERT_FALSE(reply);
  EXPECT_EQ(log.matching("[HTTP] 发送请求失败: ").size(), 3u) << log.all();
  EXPECT_TRUE(account_service().wait_for_closed_hangs(3, 10s));

  // An attempt limit below the client's own: each attempt is abandoned, its
  // transfer stopped, and the service sees the connection close.
  times.request_timeout = 5000ms;
  // 300 ms lies below the client's 5000 ms, so this limit ends the attempt first and the log has
  // the timeout line instead of the send failure of the first half.
  times.attempt_limit = 300ms;
  start_with(times);
  account_service().script(kLogin, hangs);
  auto abandoned = send_login();
  ASSERT_FALSE(abandoned);
  auto lines = log.matching("[HTTP] 请求超时！耗时: ");
  ASSERT_EQ(lines.size(), 3u) << log.all();
  EXPECT_NE(lines[2].find("ms, 尝试次数: 3, URL: /LoginV17/unified?***"), std::string::npos) << lines[2];
  // The count runs on from the first half: 3 connections closed by the client's limit and 3 by the
  // attempt limit.
  EXPECT_TRUE(account_service().wait_for_closed_hangs(6, 10s));
  EXPECT_TRUE(reported(log, "[HTTP] 请求超时！耗时: "));
  // Polled rather than checked once, since an abandoned transfer may still be winding down when
  // the call has returned.
  EXPECT_TRUE(testing_support::eventually([] { return platform::http::active_transfers() == 0; }));
}

TEST_F(AccountSenderTest, QuietCallsWriteOnlyRetriesAndErrors) {
  auto reply = send_login(/*verbose=*/false);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(log.matching("[HTTP]").empty()) << log.all();

  account_service().script(kLogin, {fakes::AccountReply::garbage()});
  auto retried = send_login(false);
  ASSERT_TRUE(retried);
  auto lines = log.matching("[HTTP]");
  // The parse error and the retry notice are the only two lines: neither the earlier quiet success
  // nor the successful second attempt adds one.
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_NE(lines[0].find("[HTTP] JSON解析失败: "), std::string::npos);
  EXPECT_NE(lines[1].find("[HTTP] 第1次重试"), std::string::npos);
}

TEST_F(AccountSenderTest, RedirectsToPlainHttpAndPlainHttpElsewhereAreRefused) {
  auto before = login_requests();
  // The redirect points back to the sign-in path of the same service, so following it would show
  // up as requests beyond the three attempts.
  std::vector<fakes::AccountReply> redirects(3, fakes::AccountReply::redirect(account_service().url() + kLogin + "?"));
  account_service().script(kLogin, redirects);
  auto reply = send_login();
  ASSERT_FALSE(reply);
  EXPECT_EQ(login_requests(), before + 3) << "no redirect was followed";
  auto refused_redirects = log.matching("[HTTP] 发送请求失败: ");
  ASSERT_EQ(refused_redirects.size(), 3u);
  EXPECT_NE(refused_redirects[0].find("http"), std::string::npos) << refused_redirects[0];

  start_with(quick_times(), "http://account.tessarine.invalid");
  auto refused = send_login();
  ASSERT_FALSE(refused);
  EXPECT_EQ(log.matching("[HTTP] 创建Client失败: ").size(), 3u) << log.all();
  // The log still holds the three failures of the redirects above. The count stays at 3 because
  // this address is refused when the client is created, before any sending.
  EXPECT_EQ(log.matching("[HTTP] 发送请求失败").size(), 3u) << "nothing more was sent";
}

TEST_F(AccountSenderTest, TheServiceRefusesRequestsItCannotTrust) {
  // The fake account service holds the launcher's requests to the rules: what
  // the sign-in tests see accepted was signed and ordered right.
  auto demo = fakes::FakeAccountService::demo_account();
  // Returns a fresh, correctly signed list on each call, so a case can spoil its own copy after
  // signing without touching the others.
  auto signed_pairs = [&] {
    ParamList p{{"account", demo.account}, {"password", md5_hex(demo.password)}};
    std::string sign = build_common_params(p, LoginKind::User);
    p.emplace_back("sign", sign);
    return p;
  };
  auto raw_url = [](const ParamList& p) {   // pairs as they are, not encoded
    std::string url = account_service().url() + kLogin + "?";
    for (std::size_t i = 0; i < p.size(); ++i) url += (i ? "&" : "") + p[i].first + "=" + p[i].second;
    return url;
  };
  struct Case {
    const char* label;
    std::string url;
    const char* problem;
  } cases[] = {
      {"a changed value", [&] { auto p = signed_pairs(); p[0].second = "someone_else"; return build_request_url(kLogin, p); }(),
       "bad signature"},
      {"sign not last", [&] { auto p = signed_pairs(); std::swap(p[0], p.back()); return build_request_url(kLogin, p); }(),
       "sign is not the last parameter"},
      {"unsorted", [&] { auto p = signed_pairs(); std::swap(p[0], p[1]); return build_request_url(kLogin, p); }(),
       "parameters are not in ascending key order"},
      {"an extra pair", [&] {
         // The extra pair is signed along with the rest, so the signature matches and the request
         // can fail only on its set of parameters.
         ParamList p{{"account", demo.account}, {"extra", "1"}, {"password", md5_hex(demo.password)}};
         std::string sign = build_common_params(p, LoginKind::User);
         p.emplace_back("sign", sign);
         return build_request_url(kLogin, p);
       }(), "the parameter set is not the one of this request"},
      {"a raw plus", [&] {
         // The signature covers "a+b_player", but the plus goes out unencoded and a query's plus
         // is read as a space, so the service checks the signature against a different account.
         ParamList p{{"account", "a+b_player"}, {"password", md5_hex(demo.password)}};
         std::string sign = build_common_params(p, LoginKind::User);
         p.emplace_back("sign", sign);
         return raw_url(p);
       }(), "bad signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = rt::block_on(send_account_request<UserLoginData>(c.url, false));
    // A refusal is still a well-formed reply: the call succeeds, and the refusal shows in a code
    // other than 200 and in the absent data.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_NE(reply->code, 200);
    EXPECT_FALSE(reply->data);
    EXPECT_EQ(account_service().requests(kLogin).back().problem, c.problem);
  }
  // The same pairs left unspoiled are accepted, which shows that the refusals above come from the
  // changes and not from the way the list is built.
  auto good = rt::block_on(send_account_request<UserLoginData>(build_request_url(kLogin, signed_pairs()), false));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->code, 200);
}
