// The other ways in, against the demo's account service: a QR code that signs
// in by itself, the phone with its SMS code, and the real-name verification
// that an account without a real name goes through after its sign-in.
#include "support/demo_world.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace e2e;

namespace {

// A missing element counts as not shown and its text as empty, so the script also works on a
// half-built page. qrImage is true only for an embedded PNG, not for an empty or ordinary image
// address.
const char* kPanel = R"js(
  const shown = (id) => { const e = document.getElementById(id); return !!e && getComputedStyle(e).display !== 'none'; };
  const image = document.getElementById('qrCodeImage');
  return {state: document.readyState, login: shown('loginForm'), account: shown('accountLoginForm'), qr: shown('qrCodeForm'), mobile: shown('mobileLoginForm'),
          qrImage: !!image && (image.getAttribute('src') || '').startsWith('data:image/png;base64,'),
          realName: shown('realNamePage'), signedIn: shown('logoutForm'),
          player: (document.getElementById('loginPlayerName') || {}).textContent || '',
          tip: (document.getElementById('login-mobile-tip') || {}).textContent || ''};
)js";

}  // namespace

// Each test starts at the login panel with a game already installed, and uses a different tab from
// there.
class OtherSignIns : public Journey {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_demo({.files = 4, .size_mib = 1}));
    // An installed game: the offer of a fresh install would hold the panel back.
    ASSERT_TRUE(demo_->command("install-into " + game_.string(), "installed"));
    ::chmod((game_ / "brenthaven.exe").c_str(), 0755);
    folder_.write_settings(R"({"agree_user_protocol": "1"})");
    ASSERT_TRUE(start_launcher());
    auto shown = panel([](const Json& p) { return p["login"] == true; });
    ASSERT_EQ(shown["login"], true) << shown.dump();
  }
  // Returns the last state seen even when the limit passes, so callers check the field they waited
  // for.
  Json panel(const std::function<bool(const Json&)>& ready, std::chrono::milliseconds limit = 60s) {
    return wait_page(kPanel, ready, limit);
  }
  // Clicks a tab until its form shows (the page binds the tabs once its
  // modules ran).
  void open_tab(const std::string& tab, const std::string& form) {
    // The click is part of the condition, so each poll repeats it until the form shows. The form
    // must be one of the keys that kPanel returns, such as "qr" for the tab #btn-qr-login.
    auto shown = panel([&](const Json& p) {
      (void)click(tab);
      return p[form] == true;
    }, 30s);
    ASSERT_EQ(shown[form], true) << shown.dump();
  }
};

TEST_F(OtherSignIns, AQrCodeSignsInByItselfAfterItWasScanned) {
  open_tab("#btn-qr-login", "qr");
  auto shown = panel([](const Json& p) { return p["qrImage"] == true; });
  ASSERT_EQ(shown["qrImage"], true) << shown.dump() << "\n" << log();
  step("qr-code-shown");
  // Nothing here scans the code: the demo's account service completes the sign-in, and the test
  // only waits for the page to notice.
  auto in = panel([](const Json& p) { return p["signedIn"] == true; }, 90s);
  EXPECT_EQ(in["signedIn"], true) << in.dump() << "\n" << log();
  step("qr-signed-in");
}

TEST_F(OtherSignIns, APhoneSignsInWithItsSmsCode) {
  // Registered before it is typed, so that TearDown looks for the number in the logs and error
  // reports even when a later assertion ends the test early.
  secret("13800138000");
  open_tab("#btn-mobile-login", "mobile");
  ASSERT_TRUE(type("#mobileinput", "13800138000"));
  ASSERT_TRUE(click("#mobile-button-code"));
  step("sms-code-sent");
  ASSERT_TRUE(type("#codeinput", "246810"));
  ASSERT_TRUE(type("#mobileinput", "13800138000"));
  ASSERT_TRUE(click("#mobile-button-login"));
  auto in = panel([](const Json& p) { return p["signedIn"] == true; });
  EXPECT_EQ(in["signedIn"], true) << in.dump() << "\n" << log();
  step("phone-signed-in");
}

TEST_F(OtherSignIns, AnAccountWithoutARealNameIsVerifiedAfterItsSignIn) {
  const std::string id_card = "11010519491231002X";
  secret(id_card);
  // This number is not typed in the test, yet TearDown searches for it like the others.
  secret("13900139000");
  // This test fills in the form itself, so it must register the password that sign_in would
  // otherwise register.
  secret(kDemoPassword);
  open_tab("#btn-account-login", "account");
  step("account-tab");
  ASSERT_TRUE(type("#accinput", "tessa_newcomer"));
  ASSERT_TRUE(type("#pwdinput", kDemoPassword));
  ASSERT_TRUE(click("#button-login"));
  auto asked = panel([](const Json& p) { return p["realName"] == true; });
  ASSERT_EQ(asked["realName"], true) << asked.dump() << "\n" << log();
  step("real-name-asked");
  ASSERT_TRUE(type("#realname-name", "测试玩家"));
  ASSERT_TRUE(type("#realname-id", id_card));
  ASSERT_TRUE(click("#realname-submit"));
  // Both conditions are needed: the real-name page has to close and the signed-in form has to
  // show.
  auto verified = panel([](const Json& p) { return p["realName"] == false && p["signedIn"] == true; });
  EXPECT_EQ(verified["signedIn"], true) << verified.dump() << "\n" << log();
  step("real-name-verified");
}
