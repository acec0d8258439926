// Real-name verification through the router of the headless application,
// against the fake account service: who may ask, the checks on the name and
// the number, the answer applied to the account that asked, the deadline.
#include "app/login/storage.hpp"
#include "app/translations.hpp"
#include "base/crypto.hpp"

#include "account_support.hpp"

#include <future>

using namespace account_test;

namespace {

// Sends on_click_auth to the application and follows a verified answer into the signed-in record,
// the update_user_data event and the log. The checks on the input and on who is signed in come
// first and end the call before a request is made. The answer is written to the record only if the
// same account with the same token is still signed in. SetUp leaves nobody signed in, so tests
// call sign_in() themselves; it does not reset delays or scripted replies, so a test that leaves
// some behind has to clear them.
constexpr const char kAuth[] = "/NameV4/auth";
// Eighteen characters, where 17 and 19 are refused; digits 7 to 14 hold the date, 20050101.
const std::string kIdCard = "110101200501011234";   // born 2005-01-01

const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(launcher::invoke_handler));

Json auth_args(std::string name, std::string id) { return {{"realName", std::move(name)}, {"idCard", std::move(id)}}; }

class RealNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_with(quick_times());
    app();
    signed_out();
    auto demo = fakes::FakeAccountService::demo_account();
    // Starts uncertified and without a birth date, so that values found later must come from a
    // verification.
    demo.certified = false;
    demo.birth_date.clear();
    account_service().add_account(demo);
  }
  void TearDown() override {
    for (const auto& line : log.lines()) {
      for (const std::string& secret : {kIdCard, std::string("张三丰"), std::string("tok-")})
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
  }
  // Signs the demo account in as the service knows it.
  UserLoginData sign_in() {
    // The account name and password are taken from here; the certified state comes from the
    // service's copy, changed in SetUp.
    auto demo = fakes::FakeAccountService::demo_account();
    auto r = call("on_click_login", {{"account", demo.account}, {"password", demo.password}, {"format", ""}});
    EXPECT_TRUE(r.ok) << r.error();
    return *get_logged_in_user();
  }
  std::size_t requests() const { return account_service().requests(kAuth).size(); }

  LogCapture log;
};

}  // namespace

TEST_F(RealNameTest, NobodySignedInAsksNothing) {
  auto r = call("on_click_auth", auth_args("张三丰", kIdCard));
  EXPECT_EQ(r.error(), "当前未登录或注册,无法实名");
  EXPECT_TRUE(reported(log, "[AUTH] 实名认证失败：当前未登录"));
  EXPECT_EQ(requests(), 0u);
  // The opening line is logged even for a refused call, with the name hidden and the number cut to
  // its first six and last four characters.
  EXPECT_EQ(log.matching("[AUTH] 实名认证请求开始 - realname: ***, idcard: 110101****1234").size(), 1u) << log.all();
}

// Name lengths are counted in bytes: "a" has 1 and fails, "ab" has 2 and passes, and seven Chinese
// characters make 21 and fail. An empty name and an empty number share one message.
TEST_F(RealNameTest, ChecksOnBytesBeforeAnyRequest) {
  sign_in();
  struct Case {
    std::string name, id, key;
  } cases[] = {
      {"", kIdCard, "idcard_empty"},
      {"张三", "", "idcard_empty"},
      {"a", kIdCard, "auth.name_length"},
      {"七个中文字符长", kIdCard, "auth.name_length"},   // 21 bytes
      {"张三", kIdCard.substr(1), "id_card_length"},
      {"张三", kIdCard + "0", "id_card_length"},
  };
  for (const auto& c : cases) {
    auto before = requests();
    auto r = call("on_click_auth", auth_args(c.name, c.id));
    EXPECT_EQ(r.error(), translate(c.key)) << c.name << " " << c.id;
    EXPECT_EQ(requests(), before);
  }
  EXPECT_FALSE(log.matching("[AUTH] 实名认证失败 - code: 400, msg: auth.name_length, 耗时: ").empty());
  // One Chinese character (3 bytes) and two letters pass.
  for (std::string name : {"张", "ab"}) {
    auto before = requests();
    // The first name already verifies the account, so the second call shows that a verified
    // account may ask again.
    EXPECT_TRUE(call("on_click_auth", auth_args(name, kIdCard)).ok) << name;
    EXPECT_EQ(requests(), before + 1);
  }
}

TEST_F(RealNameTest, AVerifiedAnswerUpdatesTheSignedInRecord) {
  UserLoginData before = sign_in();
  EXPECT_EQ(before.is_cert, "0");
  auto mark = recorder().mark();
  auto r = call("on_click_auth", auth_args("张三丰", kIdCard));
  ASSERT_TRUE(r.ok) << r.error();
  auto answer = r.value.get<std::string>();
  EXPECT_TRUE(answer.starts_with(R"({"is_cert":"1","birth_date":"2005-01-01","left_play_time":)")) << answer;

  auto seen = account_service().requests(kAuth).back();
  EXPECT_TRUE(seen.accepted) << seen.problem;
  EXPECT_EQ(seen.param("realname"), "张三丰");
  EXPECT_EQ(seen.param("idcard"), kIdCard);
  EXPECT_EQ(seen.param("token"), before.token);

  auto after = *get_logged_in_user();
  EXPECT_EQ(after.is_cert, "1");
  EXPECT_EQ(after.birth_date, "2005-01-01");
  EXPECT_EQ(after.age, account_service().account(before.account)->age);
  EXPECT_EQ(after.token, before.token);
  EXPECT_EQ(after.account, before.account);
  auto ev = recorder().wait_for_event("update_user_data", 2s, mark);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload["is_cert"], "1");
  EXPECT_EQ(ev->payload["token"], before.token);
  EXPECT_EQ(log.matching("[AUTH] 实名认证成功 - realname: ***").size(), 1u);
  EXPECT_EQ(log.matching("[AUTH] 实名认证请求开始 - realname: ***, idcard: 110101****1234").size(), 1u);
  EXPECT_FALSE(log.matching("[AUTH] 实名认证处理完成，总耗时: ").empty());

  // An answer without data changes nothing.
  account_service().script(kAuth, {fakes::AccountReply::raw(R"({"code":200,"msg":"认证失败"})")});
  // The record is set back to unverified so that a wrong update would show, and before the mark so
  // that events of the reset do not count.
  set_real_name_fields("0", "", 0, 0, 0);
  mark = recorder().mark();
  EXPECT_EQ(call("on_click_auth", auth_args("张三丰", kIdCard)).error(), "认证失败");
  EXPECT_EQ(get_logged_in_user()->is_cert, "0");
  EXPECT_TRUE(events_since(mark).empty());
}

TEST_F(RealNameTest, AnAnswerForAnAccountThatLeftChangesNothing) {
  UserLoginData asked = sign_in();
  // This delay is the window for the change: the request is seen, 100 ms pass, the record changes,
  // and the answer comes at about 500 ms.
  account_service().set_delay(kAuth, 500ms);
  struct Case {
    const char* label;
    std::function<void()> meanwhile;
    bool signed_in_after;
  } cases[] = {
      {"signed out", [] { (void)call("on_click_logout"); }, false},
      {"another account", [&] {
         UserLoginData other = asked;
         other.account = "someone_else";
         other.token = "tok-other";
         other.is_cert = "0";
         store_user_info(other);
       }, true},
      {"the same account with a new token", [&] {
         UserLoginData renewed = asked;
         renewed.token = "tok-renewed";
         store_user_info(renewed);
       }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The case before has signed out or replaced the user, so the asking account is put back
    // first.
    store_user_info(asked);
    auto mark = recorder().mark();
    auto sent = requests();
    auto pending = shell::headless::invoke(app().handle(), "on_click_auth", auth_args("张三丰", kIdCard));
    ASSERT_TRUE(account_service().wait_for_requests(kAuth, sent + 1, 5s));
    std::this_thread::sleep_for(100ms);
    c.meanwhile();
    auto r = pending.get();
    ASSERT_TRUE(r.ok) << r.error();
    // The caller still gets the verified answer; it is the stored record that must not take it
    // over.
    EXPECT_NE(r.value.get<std::string>().find(R"("is_cert":"1")"), std::string::npos);
    EXPECT_TRUE(recorder().events("update_user_data").empty() ||
                recorder().events("update_user_data").back().seq < mark);
    auto now = get_logged_in_user();
    EXPECT_EQ(now.has_value(), c.signed_in_after);
    if (now) {
      EXPECT_NE(now->is_cert, "1");
    }
  }
  account_service().set_delay(kAuth, 0ms);
}

TEST_F(RealNameTest, NoAnswerWithinTheDeadline) {
  sign_in();
  // Three hanging replies leave no ordinary answer for a retry. Two of them are expected to be
  // used and closed, and the empty script at the end clears what is left.
  account_service().script(kAuth, std::vector<fakes::AccountReply>(3, fakes::AccountReply::hang()));
  auto mark = recorder().mark();
  auto r = call("on_click_auth", auth_args("张三丰", kIdCard));
  EXPECT_EQ(r.error(), "实名认证请求超时，请检查网络连接后重试");
  EXPECT_TRUE(reported(log, "[AUTH] 实名认证请求超时！耗时: "));
  EXPECT_TRUE(account_service().wait_for_closed_hangs(2, 10s));
  EXPECT_TRUE(events_since(mark).empty());
  EXPECT_EQ(get_logged_in_user()->is_cert, "0");
  account_service().script(kAuth, {});
}
