// Signing in on the launcher's own page in the real window, driven through
// WebDriver: the fake patch service names the fake account service, the
// player types an account and a password on the login panel, the launcher
// signs in there, and the page leaves the login panel for the signed-in strip.
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include "account_service.hpp"
#include "patch_service.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace gui;

namespace {

const char* kQrTab = R"js(
  const e = document.getElementById('btn-qr-login');
  return !!e && getComputedStyle(e).display !== 'none';
)js";

// Starts a page call and keeps its answer in window.__late[key]:
// {ok: true, value} or {ok: false, error}.
const char* kStartCall = R"js(
  const [key, cmd, args] = arguments;
  window.__late = window.__late || {};
  window.__LAUNCHER__.invoke(cmd, args).then(
      (value) => { window.__late[key] = {ok: true, value: value}; },
      (error) => { window.__late[key] = {ok: false, error: String(error)}; });
  return true;
)js";

const char* kCallAnswer = R"js(
  const a = (window.__late || {})[arguments[0]];
  return a === undefined ? null : a;
)js";

}  // namespace

class SignInPage : public LauncherTest {
 protected:
  // The launcher's folder points at `patch`, which names `service` with the QR
  // sign-in switched on; the user agreement is already accepted.
  void serve_accounts(fakes::FakePatchService& patch, fakes::FakeAccountService& service) {
    fakes::PatchAnswer answer = fakes::PatchAnswer::account_only(service.url());
    answer.func_switch = std::vector<std::string>{"qrLogin"};
    patch.set_answer(answer);
    testing_support::write_file(folder_.dir() / "patch_service.txt", patch.url() + "\n");
    folder_.write_settings(R"({"agree_user_protocol": "1"})");
  }
};

TEST_F(SignInPage, AccountAndPasswordLeaveTheLoginPanel) {
#ifndef ACCOUNT_LAUNCHER
  GTEST_SKIP() << "the launcher is not built";
#else
  fakes::FakeAccountService service;
  fakes::FakePatchService patch;
  serve_accounts(patch, service);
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

// A sign-in that the account service answers 13 s after the call: the page
// call waits longer than the web engine keeps its idle script state. The
// answer still reaches the page, a few times over in one launcher run, and the
// launcher goes on answering the next call.
TEST_F(SignInPage, CallsAnsweredAfterALongWaitKeepTheLauncherAnswering) {
#ifndef ACCOUNT_LAUNCHER
  GTEST_SKIP() << "the launcher is not built";
#else
  fakes::FakeAccountService service;
  fakes::FakePatchService patch;
  serve_accounts(patch, service);
  auto* driver = start_session(ACCOUNT_LAUNCHER, {}, true);
  if (!driver) return;
  auto& wd = *driver;
  ASSERT_TRUE(eventually([&] {
    auto r = wd.execute(kQrTab);
    return r && *r == true;
  }, 30s)) << folder_.script_error_text();

  auto alive = [&] { return !folder_.script_exit_code().has_value(); };
  auto answer_of = [&](const std::string& key, std::chrono::milliseconds limit) -> std::optional<Json> {
    std::optional<Json> got;
    eventually([&] {
      if (!alive()) return true;
      auto r = wd.execute(kCallAnswer, Json::array({key}));
      if (r && !r->is_null()) got = *r;
      return got.has_value();
    }, limit, 200ms);
    return got;
  };

  const auto demo = fakes::FakeAccountService::demo_account();
  constexpr int kRounds = 3;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Even rounds sign in with a wrong password: the refusal is just as late.
    const bool right = round % 2 == 1;
    service.script_at("/LoginV17/unified", round,
                      fakes::AccountReply::answer_at(std::chrono::steady_clock::now() + 13s));
    const std::string key = "login" + std::to_string(round);
    ASSERT_TRUE(wd.execute(kStartCall, Json::array({key, "on_click_login",
                                                    {{"account", demo.account},
                                                     {"password", right ? demo.password : "wrong-password"},
                                                     {"format", ""}}})));
    ASSERT_TRUE(service.wait_for_requests("/LoginV17/unified", std::size_t(round), 20s));

    auto late = answer_of(key, 40s);
    ASSERT_TRUE(alive()) << "the launcher ended with " << *folder_.script_exit_code() << "\n"
                         << folder_.script_error_text();
    ASSERT_TRUE(late) << testing_support::read_file(folder_.log());
    EXPECT_EQ((*late)["ok"], right) << late->dump();
    if (right) {
      auto record = Json::parse((*late)["value"].get<std::string>(), nullptr, false);
      EXPECT_TRUE(record.is_object()) << late->dump();
    }

    // The next call is answered at once.
    const std::string next = "next" + std::to_string(round);
    ASSERT_TRUE(wd.execute(kStartCall, Json::array({next, "file_exists", {{"path", "patch_service.txt"}}})));
    auto quick = answer_of(next, 20s);
    ASSERT_TRUE(alive()) << "the launcher ended with " << *folder_.script_exit_code() << "\n"
                         << folder_.script_error_text();
    ASSERT_TRUE(quick);
    EXPECT_EQ(*quick, (Json{{"ok", true}, {"value", true}}));
  }
  EXPECT_TRUE(alive());
#endif
}
