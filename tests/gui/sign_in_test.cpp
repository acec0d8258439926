// Signing in on the launcher's own page in the real window, driven through
// WebDriver: the player types an account and a password on the login panel,
// the launcher signs in at the fake account service, and the page leaves the
// login panel for the signed-in strip.
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include "account_service.hpp"

#include <gtest/gtest.h>

using namespace gui;

namespace {

constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

std::expected<std::string, std::string> element(WebDriver& wd, const std::string& css) {
  auto found = wd.command("POST", "/session/" + wd.session_id() + "/element",
                          Json{{"using", "css selector"}, {"value", css}});
  if (!found) return std::unexpected(found.error());
  return (*found)[kElement].get<std::string>();
}

std::expected<Json, std::string> click(WebDriver& wd, const std::string& css) {
  auto id = element(wd, css);
  if (!id) return std::unexpected(id.error());
  return wd.command("POST", "/session/" + wd.session_id() + "/element/" + *id + "/click");
}

std::expected<Json, std::string> type(WebDriver& wd, const std::string& css, const std::string& text) {
  auto id = element(wd, css);
  if (!id) return std::unexpected(id.error());
  return wd.command("POST", "/session/" + wd.session_id() + "/element/" + *id + "/value", Json{{"text", text}});
}

const char* kPanel = R"js(
  const shown = (id) => { const e = document.getElementById(id); return !!e && getComputedStyle(e).display !== 'none'; };
  return {state: document.readyState, login: shown('loginForm'), account: shown('accountLoginForm'),
          signedIn: shown('logoutForm'), player: (document.getElementById('loginPlayerName') || {}).textContent || ''};
)js";

}  // namespace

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

  Json panel;
  ASSERT_TRUE(eventually([&] {
    auto r = wd.execute(kPanel);
    if (r) panel = *r;
    return r && panel["state"] == "complete" && panel["login"] == true;
  }, 30s)) << panel.dump() << "\n" << folder_.script_error_text();

  ASSERT_TRUE(click(wd, "#btn-account-login"));
  ASSERT_TRUE(eventually([&] {
    auto r = wd.execute(kPanel);
    return r && (*r)["account"] == true;
  }, 10s));
  auto demo = fakes::FakeAccountService::demo_account();
  ASSERT_TRUE(type(wd, "#accinput", demo.account));
  ASSERT_TRUE(type(wd, "#pwdinput", demo.password));
  ASSERT_TRUE(click(wd, "#button-login"));

  EXPECT_TRUE(eventually([&] {
    auto r = wd.execute(kPanel);
    if (r) panel = *r;
    return r && panel["login"] == false && panel["signedIn"] == true;
  }, 30s)) << panel.dump() << "\n" << testing_support::read_file(folder_.log());
  EXPECT_NE(panel["player"].get<std::string>().find(demo.account), std::string::npos) << panel.dump();
  keep_screenshot(wd, "signed-in.png");

  auto requests = service.requests("/LoginV17/unified");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].accepted) << requests[0].problem;
  EXPECT_NE(testing_support::read_file(folder_.dir() / "Cache" / "settings.json").find("\"USER_INFO\""),
            std::string::npos);
#endif
}
