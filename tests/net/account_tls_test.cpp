// The account service over HTTPS: the certificate must chain to the
// configured certificate authorities. A local TLS server with throw-away
// certificates made by openssl for this test shows that a certificate outside
// the configured bundle (or outside the system's) fails every attempt.
#include "prelude.hpp"

#include "app/login/http.hpp"
#include "app/program/start_options.hpp"
#include "app/translations.hpp"
#include "platform/process.hpp"

#include <httplib.h>

#include <thread>

namespace {

const bool kInWorkingFolder = (testing_support::working_folder(), true);

// A self-signed certificate for 127.0.0.1 and its key in `folder`.
bool make_certificate(const std::filesystem::path& folder, const std::string& name) {
  platform::SpawnOptions options;
  options.search_path = true;
  auto child = platform::spawn(
      "openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1", "-keyout", (folder / (name + ".key")).string(), "-out",
       (folder / (name + ".pem")).string()},
      options);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

class TlsServer {
 public:
  TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key)
      : server_(cert.c_str(), key.c_str()) {
    server_.Get("/LoginV17/unified", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"code":200,"msg":"ok","data":{"account":"tls_player"}})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/LoginV17/unified?sign=x"; }
  bool valid() const { return server_.is_valid() && port_ > 0; }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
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
  TlsServer server(certs.path() / "server.pem", certs.path() / "server.key");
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
    EXPECT_EQ(refused.error(), translate("request_failed"));
    auto failures = log.matching("[HTTP] 发送请求失败: ");
    ASSERT_EQ(failures.size(), before + 3);
    EXPECT_NE(failures.back().find("certificate"), std::string::npos) << failures.back();
  }
  apply_start_options(testing_support::start_options());
}
