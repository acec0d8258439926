// Signing in on the launcher's own page in the real window, driven through
// WebDriver: the player types an account and a password on the login panel,
// the launcher signs in at the fake account service, and the page leaves the
// login panel for the signed-in strip.
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include "account_service.hpp"

#include <gtest/gtest.h>

using namespace gui;

using SignInPage = LauncherTest;

TEST_F(SignInPage, AccountAndPasswordLeaveTheLoginPanel) {
#ifndef ACCOUNT_LAUNCHER
  GTEST_SKIP() << "the launcher is not built";
#else
  fakes::FakeAccountService service;
  testing_support::write_file(folder_.dir() / "account_service.txt", service.url() + "\n");
  folder_.write_settings(R"({"agree_user_protocol": "1"})");
  auto* driver = start_session(ACCOUNT_LAUNCHER);
  if (!driver) return;
  auto& wd = *driver;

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
