// Signing in on the launcher's own page in the real window, driven through
// WebDriver: the fake patch service names the fake account service, the
// player types an account and a password on the login panel, the launcher
// signs in there, and the page leaves the login panel for the signed-in strip.
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include "account_service.hpp"
#include "patch_service.hpp"

#include <gtest/gtest.h>

using namespace gui;

namespace {

const char* kQrTab = R"js(
  const e = document.getElementById('btn-qr-login');
  return !!e && getComputedStyle(e).display !== 'none';
)js";

}  // namespace

using SignInPage = LauncherTest;

TEST_F(SignInPage, AccountAndPasswordLeaveTheLoginPanel) {
#ifndef ACCOUNT_LAUNCHER
  GTEST_SKIP() << "the launcher is not built";
#else
  fakes::FakeAccountService service;
  fakes::FakePatchService patch;
  fakes::PatchAnswer answer;
  answer.sdk_url = service.url();
  answer.game_urls = {"http://127.0.0.1:9/PC/Win64"};
  answer.func_switch = std::vector<std::string>{"qrLogin"};
  answer.report_url = "http://127.0.0.1:9/gen_client_report";
  patch.set_answer(answer);
  testing_support::write_file(folder_.dir() / "patch_service.txt", patch.url() + "\n");
  folder_.write_settings(R"({"agree_user_protocol": "1"})");
  auto* driver = start_session(ACCOUNT_LAUNCHER);
  if (!driver) return;
  auto& wd = *driver;

  // The QR tab shows once the patch service's answer, with the account
  // service's address, is in force.
  ASSERT_TRUE(eventually([&] {
    auto r = wd.execute(kQrTab);
    return r && *r == true;
  }, 30s)) << folder_.script_error_text();
  EXPECT_GE(patch.request_count(), 1u);

  auto demo = fakes::FakeAccountService::demo_account();
  auto signed_in = sign_in_on_page(wd, demo.account, demo.password);
  ASSERT_TRUE(signed_in) << signed_in.error() << "\n" << folder_.script_error_text() << "\n"
                         << testing_support::read_file(folder_.log());
  const Json& panel = *signed_in;
  EXPECT_NE(panel["player"].get<std::string>().find(demo.account), std::string::npos) << panel.dump();
  keep_screenshot(wd, "signed-in.png");

  auto requests = service.requests("/LoginV17/unified");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].accepted) << requests[0].problem;
  EXPECT_NE(testing_support::read_file(folder_.dir() / "Cache" / "settings.json").find("\"USER_INFO\""),
            std::string::npos);
#endif
}
