// The account service's address, as the patch service names it or as the
// sender is given it, through the real sign-in: each address is refused, sent
// as https, or (to this machine, in test mode) sent in clear, exactly as the
// HTTP client reads it. What arrives is seen at the socket of a local
// listener, and the environment's proxy for plain http is that listener too,
// so that a request in clear to any other host arrives there as well.
#include "app/config.hpp"
#include "app/service.hpp"
#include "app/service_addresses.hpp"
#include "base/crypto.hpp"

#include "account_support.hpp"
#include "patch_service.hpp"
#include "tcp_recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

using namespace account_test;

namespace {

const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(launcher::invoke_handler));

// For the life of the object, plain http to any host but those `no_proxy`
// names goes through `proxy`; nothing else goes through a proxy.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy, std::optional<std::string> no_proxy = "127.0.0.1") {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("http_proxy", proxy.c_str(), 1);
    if (no_proxy) ::setenv("no_proxy", no_proxy->c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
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

Json login_args(const std::string& account, const std::string& password) {
  return {{"account", account}, {"password", password}, {"format", ""}};
}

bool contains(const std::string& bytes, const std::string& part) { return bytes.find(part) != std::string::npos; }

}  // namespace

TEST(AccountAddress, TheAddressThatIsCheckedIsTheAddressThatIsUsed) {
  fakes::TcpRecorder listener;
  fakes::FakePatchService patch;
  LogCapture log;
  SharedShell::get();
  ProxyEnvironment proxy("http://127.0.0.1:" + std::to_string(listener.port()));
  const auto demo = fakes::FakeAccountService::demo_account();
  const std::string digest = md5_hex(demo.password);
  const std::string port = std::to_string(listener.port());
  // Where sign-ins go while a refused address is not taken: https to nobody.
  const std::string before = "https://127.0.0.1:" + std::to_string(closed_port());

  enum class Sent { Nothing, Tls, InClear };
  const std::pair<std::string, Sent> cases[] = {
      // No slashes after a special scheme: no address at all (a guessing
      // client would send plain http to the host "https").
      {"https:443", Sent::Nothing},
      {"https:" + port, Sent::Nothing},
      {"https:443/x", Sent::Nothing},
      {"HTTPS:443", Sent::Nothing},
      {"http:80", Sent::Nothing},
      // The host is evil.example, whatever a browser would say.
      {"http://127.0.0.1\\@evil.example/", Sent::Nothing},
      {"http://127.0.0.1:" + port + "\\@evil.example/", Sent::Nothing},
      // A name that only looks like a loopback address.
      {"http:/127.0.0x.1.", Sent::Nothing},
      {"http://127.0.0.999:" + port, Sent::Nothing},
      {"ftp://127.0.0.1:" + port, Sent::Nothing},
      // https, however it is written.
      {"https:/127.0.0.1:" + port, Sent::Tls},
      {"HTTPS://127.0.0.1:" + port, Sent::Tls},
      {"https://127.0.0.1:" + port + "/", Sent::Tls},
      // Plain http to this machine (test mode): the listener sees it in clear.
      {"http://127.0.0.1:" + port + "/", Sent::InClear},
      {"http://0x7f.1:" + port, Sent::InClear},
  };
  for (const auto& [url, sent] : cases) {
    // Through the patch service's answer, and given straight to the sender
    // (where only its own check stands between the password and the wire).
    for (bool from_patch_service : {true, false}) {
      SCOPED_TRACE(url + (from_patch_service ? " (patch service)" : " (sender)"));
      start_with(quick_times(), before);
      apply_command_line({"launcher", "start_mode=test", "patch_url=" + patch.url()});
      if (from_patch_service) {
        fakes::PatchAnswer answer;
        answer.sdk_url = url;
        answer.game_urls = {"g"};
        patch.set_answer(answer);
        auto queried = rt::block_on(fetch_patch_info());
        ASSERT_TRUE(queried) << queried.error();
        EXPECT_EQ(build_request_url("", {}), sent == Sent::Nothing ? before : url);
      } else {
        set_account_base_url(url);
      }
      signed_out();
      auto refusals = log.matching("[HTTP] 创建Client失败: ").size();
      auto reply = call("on_click_login", login_args(demo.account, demo.password));
      EXPECT_FALSE(reply.ok) << "nobody answers";
      ASSERT_TRUE(listener.wait_settled(10s));
      const auto arrived = listener.received();
      listener.clear();

      switch (sent) {
        case Sent::Nothing:
          EXPECT_TRUE(arrived.empty()) << arrived.front();
          if (!from_patch_service) {
            EXPECT_EQ(log.matching("[HTTP] 创建Client失败: ").size(), refusals + 3) << "each attempt refused";
          }
          break;
        case Sent::Tls:
          ASSERT_FALSE(arrived.empty());
          for (const auto& bytes : arrived) {
            ASSERT_FALSE(bytes.empty());
            EXPECT_EQ(bytes[0], '\x16') << "a TLS handshake: " << bytes;
            EXPECT_FALSE(contains(bytes, "password")) << bytes;
            EXPECT_FALSE(contains(bytes, digest)) << bytes;
          }
          break;
        case Sent::InClear:
          ASSERT_FALSE(arrived.empty());
          for (const auto& bytes : arrived) {
            EXPECT_TRUE(bytes.starts_with("GET /")) << "straight to this machine: " << bytes;
            EXPECT_TRUE(contains(bytes, "/LoginV17/unified?")) << bytes;
            EXPECT_TRUE(contains(bytes, "password=" + digest)) << bytes;
          }
          break;
      }
    }
  }
  for (const auto& line : log.lines()) {
    for (const std::string& secret : {digest, std::string("sign="), std::string("account=")})
      EXPECT_FALSE(contains(line, secret)) << secret << " in " << line;
  }
}

// A sign-in in clear to this machine (test mode) goes straight to the account
// service on every attempt: the environment's proxy, which would read the
// password's digest, sees nothing of it, though no_proxy does not name the
// address. Outside test mode nothing is sent at all.
TEST(AccountAddress, AProxyNeverSeesASignInToThisMachine) {
  fakes::TcpRecorder proxy;
  SharedShell::get();
  const auto demo = fakes::FakeAccountService::demo_account();
  const std::string digest = md5_hex(demo.password);
  // Nothing the proxy received carries the sign-in (error reports to this
  // machine may pass it: they are no business of this test).
  auto proxy_saw_no_sign_in = [&] {
    ASSERT_TRUE(proxy.wait_settled(10s));
    for (const auto& bytes : proxy.received()) {
      EXPECT_FALSE(contains(bytes, "/LoginV17/unified")) << bytes;
      EXPECT_FALSE(contains(bytes, digest)) << bytes;
    }
    proxy.clear();
  };
  const std::string service = account_service().url();   // http://127.0.0.1:<port>
  const std::string port = service.substr(service.rfind(':') + 1);
  struct Case {
    std::string label;
    std::optional<std::string> no_proxy;
    std::string address;
  } cases[] = {
      {"no no_proxy", std::nullopt, "http://127.0.0.1:" + port},
      {"no_proxy names another host", "localhost", "http://127.0.0.1:" + port},
      {"the address written another way", "127.0.0.1", "http://0x7f.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(proxy.port()), c.no_proxy);
    start_with(quick_times(), c.address);
    signed_out();
    const auto before = account_service().requests("/LoginV17/unified").size();
    auto reply = call("on_click_login", login_args(demo.account, demo.password));
    EXPECT_TRUE(reply.ok) << reply.error();
    EXPECT_EQ(account_service().requests("/LoginV17/unified").size(), before + 1) << "one attempt, straight there";
    proxy_saw_no_sign_in();
  }

  // Outside test mode plain http carries no password, to this machine neither.
  ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(proxy.port()), std::nullopt);
  auto options = testing_support::start_options();
  options.test_mode = false;
  options.services.account = account_service().url();
  options.account_times = quick_times();
  apply_start_options(std::move(options));
  signed_out();
  const auto before = account_service().requests().size();
  auto refused = call("on_click_login", login_args(demo.account, demo.password));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(account_service().requests().size(), before);
  proxy_saw_no_sign_in();
  start_with(quick_times());
}
