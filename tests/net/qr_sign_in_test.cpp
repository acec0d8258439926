// QR sign-in through the router of the headless application, against the
// fake account service: the code request, the poll task's rhythm and every
// outcome of a status answer, stopping it, one code request at a time, and
// clicks in any order.
#include "prelude.hpp"

#include "app/context.hpp"
#include "app/translations.hpp"

#include "account_support.hpp"

#include <future>

using namespace account_test;

namespace {

// QR clicks go to the application as commands, and their effect is read from the requests the fake
// service received, the events sent to the page and the captured log. A click fetches a code and
// starts a poll task, which asks for the status until an outcome or stop_qr_request ends it;
// qr_poll_sender() has a value while that task runs. Requests and events of earlier tests may
// still be on record, so a test takes a count or a mark before it acts. A poll must have ended
// before the next test begins.
constexpr const char kCode[] = "/user-center/api/v1/scan/qr";
constexpr const char kStatus[] = "/user-center/api/v1/scan/login";

// The initialiser does the work: it registers the shared shell before the tests run, and
// googletest then owns the object.
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(launcher::invoke_handler));

// The statuses that on_qr_status_changed carried since `mark`, each parsed
// from its JSON text.
std::vector<Json> statuses_since(std::size_t mark) {
  std::vector<Json> out;
  for (const auto& e : recorder().events("on_qr_status_changed")) {
    if (e.seq < mark) continue;
    EXPECT_TRUE(e.payload.is_string()) << "the page parses the status itself";
    out.push_back(Json::parse(e.payload.get<std::string>()));
  }
  return out;
}

bool poll_ended() {
  return eventually([] { return !qr_poll_sender().has_value(); }, 10s);
}

class QrSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_with(quick_times());
    app();
    signed_out();
    account_service().add_account(fakes::FakeAccountService::demo_account());
    // An empty script drops status replies that a test left unused, so the answers come from
    // set_qr_steps again.
    account_service().script(kStatus, {});
    account_service().set_delay(kCode, 0ms);
    ASSERT_TRUE(poll_ended()) << "a poll task of an earlier test still runs";
  }
  // Some tests return with their poll still running, so it is stopped here and its end awaited.
  // The log is read after that, so that the task's last lines are searched for tokens too.
  void TearDown() override {
    (void)call("stop_qr_request");
    EXPECT_TRUE(poll_ended());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
  }
  std::size_t status_requests() const { return account_service().requests(kStatus).size(); }
  std::size_t code_requests() const { return account_service().requests(kCode).size(); }

  LogCapture log;
};

}  // namespace

// The four steps give four polls: 1 and 1 while waiting, 2 once scanned, 3 with the account.
// Nothing stops the task, so its end has to follow from the 3.
TEST_F(QrSignInTest, WaitingScannedSignedIn) {
  account_service().set_qr_steps({{1}, {1}, {2}, {3}});
  auto mark = recorder().mark();
  auto first_status = status_requests();
  auto r = call("on_click_qr");
  ASSERT_TRUE(r.ok) << r.error();
  auto qr = Json::parse(r.value.get<std::string>());
  EXPECT_EQ(qr["base64_qr"], fakes::FakeAccountService::qr_image());
  EXPECT_EQ(qr["code"], account_service().qr_codes().back());
  EXPECT_TRUE(r.value.get<std::string>().starts_with(R"({"base64_qr":)"));
  auto seen = account_service().requests(kCode).back();
  EXPECT_TRUE(seen.accepted) << seen.problem;
  EXPECT_EQ(seen.param("fingerprint")->size(), 32u);

  ASSERT_TRUE(poll_ended());
  auto statuses = statuses_since(mark);
  ASSERT_EQ(statuses.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(statuses[i], (Json{{"status", i < 2 ? 1 : 2}, {"user_info", nullptr}}));
  EXPECT_EQ(statuses[3]["status"], 3);
  EXPECT_EQ(statuses[3]["user_info"]["account"], "tessa_player");

  // Signed in, with the token kept; the QR sign-in sends no other event.
  auto user = get_logged_in_user();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->account, "tessa_player");
  EXPECT_EQ(cache_get_decrypted("USER_INFO"), user->token);
  EXPECT_FALSE(get_remembered_user());
  EXPECT_TRUE(recorder().events("update_user_data").empty() ||
              recorder().events("update_user_data").back().seq < mark);

  // The first poll soon after the code, then the interval after each answer.
  auto polls = account_service().requests(kStatus);
  ASSERT_EQ(polls.size(), first_status + 4);
  // Starts at this test's second poll, so that no gap is measured back to an earlier test. With
  // first_status at 7, the pairs are 8 and 7, 9 and 8, 10 and 9.
  for (std::size_t i = first_status + 1; i < polls.size(); ++i) {
    EXPECT_GE(polls[i].at - polls[i - 1].at, quick_times().qr_poll_interval);
    EXPECT_TRUE(polls[i].accepted) << polls[i].problem;
  }
  EXPECT_TRUE(log.matching("/user-center/api/v1/scan/login").empty()) << "the polls are quiet";
  EXPECT_EQ(log.matching("已扫码,待确认登录...").size(), 1u);
  // The account is masked to its first three and last two characters: tessa_player becomes
  // tes***er.
  auto signed_in = log.matching("已登录,返回登录信息 Some(UserLoginData { account: \"tes***er\", alias: ");
  ASSERT_EQ(signed_in.size(), 1u) << log.all();
  EXPECT_EQ(signed_in[0].find("token"), std::string::npos);
  EXPECT_EQ(signed_in[0].find("13800138000"), std::string::npos);
  EXPECT_EQ(log.matching("二维码登录查询任务结束").size(), 1u);
}

TEST_F(QrSignInTest, TwoQuickClicksShareOneCodeAndTheSecondPollsAtOnce) {
  auto times = quick_times();
  // With the interval at 5 seconds, a poll that arrives inside the short waits below must come
  // from a click and not from the timer.
  times.qr_poll_interval = 5000ms;
  start_with(times);
  account_service().set_qr_steps({{1}});
  // The code answer takes 300 ms and the second click comes at about 50 ms, so it arrives while
  // the first request is still open and has to share its code.
  account_service().set_delay(kCode, 300ms);
  auto codes = code_requests();
  auto polls = status_requests();
  auto a = shell::headless::invoke(app().handle(), "on_click_qr");
  std::this_thread::sleep_for(50ms);
  auto b = shell::headless::invoke(app().handle(), "on_click_qr");
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok && rb.ok) << ra.error() << rb.error();
  EXPECT_EQ(ra.value, rb.value);
  EXPECT_EQ(code_requests(), codes + 1) << "one code request";
  // The second click's poll-now ended the task's first wait: one status
  // request at once, then the 5 s interval.
  EXPECT_TRUE(account_service().wait_for_requests(kStatus, polls + 1, 2s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(status_requests(), polls + 1);

  // A third click asks the running task again: the same code and a status
  // request at once, long before the interval.
  auto rc = call("on_click_qr");
  EXPECT_EQ(rc.value, ra.value);
  EXPECT_TRUE(account_service().wait_for_requests(kStatus, polls + 2, 2s));
  EXPECT_EQ(code_requests(), codes + 1);
}

TEST_F(QrSignInTest, StoppingAbandonsTheStatusRequestInFlight) {
  EXPECT_EQ(call("stop_qr_request").value, nullptr) << "nothing runs: answers at once";
  auto mark = recorder().mark();
  // The hanging reply keeps the request open while the stop arrives. The wait for the request
  // below fixes that order: an earlier stop would meet the task before it had asked anything.
  account_service().script(kStatus, {fakes::AccountReply::hang()});
  account_service().set_qr_steps({{1}});
  auto polls = status_requests();
  ASSERT_TRUE(call("on_click_qr").ok);
  ASSERT_TRUE(account_service().wait_for_requests(kStatus, polls + 1, 5s));
  auto r = call("stop_qr_request");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, nullptr);
  ASSERT_TRUE(poll_ended());
  EXPECT_EQ(statuses_since(mark), (std::vector<Json>{{{"status", 0}, {"user_info", nullptr}}}));
  // The service may notice the closed connection a little after the task has ended, so a first
  // look that finds it open is repeated for up to 5 seconds.
  EXPECT_TRUE(account_service().requests(kStatus).back().closed_by_client ||
              eventually([&] { return account_service().requests(kStatus).back().closed_by_client; }, 5s));
  EXPECT_EQ(log.matching("收到结束查询二维码指令").size(), 1u);
}

// In each case the poll has to end by itself, since stop_qr_request is not called between them. An
// empty list of replies lets the steps answer. A 3 without an account reaches the page as 0, while
// the last three cases send it no status at all.
TEST_F(QrSignInTest, EveryEndOfThePoll) {
  struct Case {
    const char* label;
    std::vector<fakes::QrStep> steps;
    std::vector<fakes::AccountReply> replies;   // status answers in place of the service's
    std::vector<Json> statuses;                 // what the page is told
    const char* reported;                       // a reported failure, if any
  } cases[] = {
      {"signed in without an account", {{3, false}}, {}, {{{"status", 0}, {"user_info", nullptr}}},
       "登录信息错误,没有二维码登录数据"},
      {"expired", {{1}, {4}}, {}, {{{"status", 1}, {"user_info", nullptr}}, {{"status", 4}, {"user_info", nullptr}}},
       nullptr},
      {"an unknown status", {{9}}, {}, {{{"status", 9}, {"user_info", nullptr}}}, nullptr},
      {"code 500", {{1}}, {fakes::AccountReply::raw(R"({"code":500,"msg":"服务繁忙"})")}, {}, "查询二维码状态失败 500, 服务繁忙"},
      {"no data", {{1}}, {fakes::AccountReply::raw(R"({"code":200,"msg":"空"})")}, {}, "二维码查询数据异常 200, 空"},
      {"every attempt failed", {{1}}, std::vector<fakes::AccountReply>(3, fakes::AccountReply::garbage()), {},
       "查询二维码状态失败 -1, "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    account_service().set_qr_steps(c.steps);
    account_service().script(kStatus, c.replies);
    auto mark = recorder().mark();
    ASSERT_TRUE(call("on_click_qr").ok);
    ASSERT_TRUE(poll_ended());
    EXPECT_EQ(statuses_since(mark), c.statuses);
    // A null entry means no check on the log, not that the log has to be empty.
    if (c.reported) {
      EXPECT_TRUE(reported(log, c.reported)) << log.all();
    }
    EXPECT_FALSE(get_logged_in_user());
  }
  EXPECT_TRUE(reported(log, translate("request_failed")));
}

TEST_F(QrSignInTest, AClickWhileSignedInSignsOutFirst) {
  auto demo = fakes::FakeAccountService::demo_account();
  ASSERT_TRUE(call("on_click_login", {{"account", demo.account}, {"password", demo.password}, {"format", ""}}).ok);
  account_service().set_qr_steps({{1}});
  auto mark = recorder().mark();
  ASSERT_TRUE(call("on_click_qr").ok);
  auto names = events_since(mark);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "clear_user_data");
  EXPECT_FALSE(get_logged_in_user());

  // Signing out during the poll leaves the poll running.
  auto polls = status_requests();
  EXPECT_EQ(call("on_click_logout").value, "Logout successful");
  EXPECT_TRUE(qr_poll_sender());
  // Two more polls are awaited because one may already have been on its way when the sign-out was
  // handled.
  EXPECT_TRUE(account_service().wait_for_requests(kStatus, polls + 2, 5s));
}

TEST_F(QrSignInTest, AFailedCodeRequestStartsNoPoll) {
  // One garbage reply for each of the three attempts, so that no retry gets a real code.
  account_service().script(kCode, std::vector<fakes::AccountReply>(3, fakes::AccountReply::garbage()));
  auto r = call("on_click_qr");
  EXPECT_EQ(r.error(), translate("request_failed"));
  EXPECT_FALSE(log.matching("query qrcode failed: ").empty());
  EXPECT_FALSE(qr_poll_sender());

  // A poll that has ended leaves nothing behind: the next click asks for a
  // new code.
  account_service().set_qr_steps({{4}});
  auto codes = code_requests();
  ASSERT_TRUE(call("on_click_qr").ok);
  ASSERT_TRUE(poll_ended());
  ASSERT_TRUE(call("on_click_qr").ok);
  // Status 4 ends each poll at its first answer, so the second click finds no running task whose
  // code it could share: two clicks, two code requests.
  EXPECT_EQ(code_requests(), codes + 2);
}
