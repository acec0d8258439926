// The sign-in's own deadline with the launcher's real durations: a service
// that never answers is left after 25 s, and the report of it reaches the
// report service with the masked account.
#include "report_service.hpp"

#include "account_support.hpp"

#include <sstream>

using namespace account_test;

namespace {

const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(launcher::invoke_handler));

}  // namespace

TEST(SignInDeadline, AServiceThatNeverAnswersIsLeftAfter25Seconds) {
  fakes::FakeReportService report_service;
  auto options = testing_support::start_options();
  options.services.account = account_service().url();
  options.report_url = [&] { return report_service.url(); };
  apply_start_options(std::move(options));   // the real durations
  app();
  signed_out();
  testing_support::LogCapture log;
  account_service().script("/LoginV17/unified", std::vector<fakes::AccountReply>(3, fakes::AccountReply::hang()));

  auto demo = fakes::FakeAccountService::demo_account();
  auto mark = recorder().mark();
  auto start = std::chrono::steady_clock::now();
  auto r = call("on_click_login", {{"account", demo.account}, {"password", demo.password}, {"format", ""}}, 60s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.error(), "登录请求超时，请检查网络连接后重试");
  EXPECT_GE(took, 25s);
  EXPECT_LT(took, 35s);
  // The client's own 20 s limit ended the first attempt; the second was cut
  // off by the deadline, and the service saw both connections close.
  EXPECT_EQ(account_service().requests("/LoginV17/unified").size(), 2u);
  EXPECT_TRUE(account_service().wait_for_closed_hangs(2, 10s));
  EXPECT_TRUE(events_since(mark).empty());
  EXPECT_FALSE(get_logged_in_user());
  EXPECT_FALSE(cache_get("USER_INFO"));

  // One report carries the time-out line: 25000 ms or a little more, the
  // account masked.
  std::string message;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        for (const auto& u : report_service.uploads()) {
          if (u.content.find("[LOGIN] 登录请求超时！耗时: ") != std::string::npos) {
            message = u.content;
            return true;
          }
        }
        return false;
      },
      60s, 100ms));
  auto at = message.find("[LOGIN] 登录请求超时！耗时: ");
  std::istringstream rest(message.substr(at + std::string("[LOGIN] 登录请求超时！耗时: ").size()));
  long long ms = 0;
  rest >> ms;
  EXPECT_GE(ms, 25000);
  EXPECT_LT(ms, 26000);
  EXPECT_NE(message.find("ms, username: tes***er"), std::string::npos) << message;
  EXPECT_EQ(message.find("tessa_player"), std::string::npos);
  apply_start_options(testing_support::start_options());
}
