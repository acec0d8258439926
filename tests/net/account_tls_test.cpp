// The account service over HTTPS: the certificate must chain to the
// configured certificate authorities. A local TLS server with throw-away
// certificates made by openssl for this test shows that a certificate outside
// the configured bundle (or outside the system's) fails every attempt.
#include "prelude.hpp"

#include "app/login/http.hpp"
#include "app/program/start_options.hpp"
#include "app/translations.hpp"

#include "support/tls_server.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>

namespace {

const bool kInWorkingFolder = (testing_support::working_folder(), true);

using testing_support::make_certificate;

// The account service's sign-in over TLS; it answers `garbage` requests with
// a body that is no envelope, then the sign-in again.
struct TlsService {
  TlsService(const std::filesystem::path& cert, const std::filesystem::path& key) : tls(cert, key) {
    tls.server().Get("/LoginV17/unified", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      if (garbage > 0) {
        --garbage;
        res.set_content("<html>not an envelope</html>", "text/html");
        return;
      }
      res.set_content(R"({"code":200,"msg":"ok","data":{"account":"tls_player"}})", "application/json");
    });
    tls.start();
  }
  std::string url() const { return tls.url("/LoginV17/unified?sign=x"); }
  bool valid() const { return tls.valid(); }
  std::atomic<int> requests{0};
  std::atomic<int> garbage{0};
  testing_support::TlsServer tls;
};

// The environment's proxy for https, for the life of the object.
class HttpsProxy {
 public:
  explicit HttpsProxy(const std::string& proxy) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("https_proxy", proxy.c_str(), 1);
  }
  ~HttpsProxy() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

AccountReply<UserLoginData> send_with_bundle(const std::string& url, std::string bundle) {
  auto options = testing_support::start_options();
  options.ca_bundle = std::move(bundle);
  AccountTimes quick;
  quick.retry_base = 10ms;
  options.account_times = quick;
  apply_start_options(std::move(options));
  return rt::block_on(send_account_request<UserLoginData>(url, true));
}

}  // namespace

TEST(AccountTls, OnlyACertificateOfTheConfiguredBundleIsTrusted) {
  testing_support::TempFolder certs;
  ASSERT_TRUE(make_certificate(certs.path(), "server")) << "openssl could not make a certificate";
  ASSERT_TRUE(make_certificate(certs.path(), "other"));
  TlsService server(certs.path() / "server.pem", certs.path() / "server.key");
  ASSERT_TRUE(server.valid());
  testing_support::LogCapture log;

  auto trusted = send_with_bundle(server.url(), (certs.path() / "server.pem").string());
  ASSERT_TRUE(trusted) << trusted.error() << "\n" << log.all();
  ASSERT_TRUE(trusted->data);
  EXPECT_EQ(trusted->data->account, "tls_player");

  for (std::string bundle : {(certs.path() / "other.pem").string(), std::string()}) {
    SCOPED_TRACE(bundle.empty() ? "the system's authorities" : "another authority");
    auto before = log.matching("[HTTP] 发送请求失败: ").size();
    auto refused = send_with_bundle(server.url(), bundle);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, translate("request_failed"));
    auto failures = log.matching("[HTTP] 发送请求失败: ");
    ASSERT_EQ(failures.size(), before + 3);
    EXPECT_NE(failures.back().find("certificate"), std::string::npos) << failures.back();
    // A certificate failure is a request failure, not a network failure.
    auto last = log.matching("[HTTP] 请求失败，已重试3次，总耗时: ");
    ASSERT_FALSE(last.empty());
    EXPECT_NE(last.back().find(", 错误: 请求失败: "), std::string::npos) << last.back();
  }
  apply_start_options(testing_support::start_options());
}

// Over https the attempts take turns: the environment's proxy, none, the
// proxy again. With a dead proxy only the second attempt reaches the service;
// when its answer is bad, the third goes to the proxy again.
TEST(AccountTls, OnlyTheSecondAttemptGoesAroundADeadProxy) {
  testing_support::TempFolder certs;
  ASSERT_TRUE(make_certificate(certs.path(), "server")) << "openssl could not make a certificate";
  TlsService server(certs.path() / "server.pem", certs.path() / "server.key");
  ASSERT_TRUE(server.valid());
  testing_support::LogCapture log;
  HttpsProxy proxy("http://127.0.0.1:9");

  auto reply = send_with_bundle(server.url(), (certs.path() / "server.pem").string());
  ASSERT_TRUE(reply) << reply.error() << "\n" << log.all();
  EXPECT_EQ(server.requests.load(), 1);
  EXPECT_EQ(log.matching("[HTTP] 第一次尝试：使用默认代理配置").size(), 1u);
  EXPECT_EQ(log.matching("[HTTP] 第二次尝试：禁用所有代理（no_proxy）").size(), 1u);
  EXPECT_FALSE(log.matching("尝试次数: 2").empty()) << log.all();

  server.garbage = 1;
  auto failed = send_with_bundle(server.url(), (certs.path() / "server.pem").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(server.requests.load(), 2) << "the third attempt went to the proxy";
  EXPECT_EQ(log.matching("[HTTP] 第三次尝试：使用默认代理配置").size(), 1u);
  apply_start_options(testing_support::start_options());
}
