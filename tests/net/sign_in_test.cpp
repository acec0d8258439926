// Account sign-in, registration, phone sign-in with its SMS code, token
// sign-in and sign-out through the router of the headless application, against
// the fake account service: the checks, the requests, the answers, the events
// and what the settings and the context keep.
#include "app/cache.hpp"
#include "app/encryptor.hpp"
#include "app/translations.hpp"
#include "base/crypto.hpp"

#include "account_support.hpp"

#include <future>

using namespace account_test;
using testing_support::read_file;

namespace {

// Account sign-in and phone sign-in both arrive at this path, so a script or a request count for
// it applies to both commands.
constexpr const char kLogin[] = "/LoginV17/unified";
constexpr const char kCaptcha[] = "/Publics/captcha";
constexpr const char kRefresh[] = "/UserV24/refresh";

// A translations file with one key that a service message may name.
const bool kTranslations = [] {
  // Initialisers at namespace scope run from top to bottom within a file, so the translations are
  // on disk before the shared shell environment below is even constructed.
  testing_support::working_folder();
  testing_support::write_file(testing_support::working_folder().path() / "zh_CN.json",
                              R"({"account.locked":"账号已被锁定，请联系客服"})");
  return true;
}();

// GoogleTest takes ownership of the registered environment and deletes it itself, so this pointer
// must not be deleted here.
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(launcher::invoke_handler));

// An empty format means the password is as typed and is sent as its MD5 digest; "m" means it
// already is a digest and is sent unchanged.
Json login_args(std::string account, std::string password, std::string format = "") {
  return {{"account", std::move(account)}, {"password", std::move(password)}, {"format", std::move(format)}};
}

// The settings file still reads as one JSON object of texts.
void expect_settings_intact() {
  (void)cache_save();
  // The save's result is dropped, because the check is on what the file holds afterwards; its
  // whole text is printed when it no longer parses.
  EXPECT_TRUE(parse_settings_text(read_file(settings_cache_path()))) << read_file(settings_cache_path());
}

// Gives each test the short durations, a signed-out application and the demo account, and checks
// the captured log and the settings file after it. The fake service is not renewed between tests,
// so its counts have to be compared with a value taken earlier in the same test.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The options are applied before app() is first used in the test, and signing out comes after
    // it, since that acts on the running application.
    start_with(quick_times());
    app();
    signed_out();
    account_service().add_account(fakes::FakeAccountService::demo_account());
  }
  void TearDown() override {
    // Nothing typed or secret reaches the log, and every line is one record.
    auto demo = fakes::FakeAccountService::demo_account();
    // This runs after every test of the fixture, so a test whose own expectations hold still fails
    // if one of its commands logged something secret.
    for (const auto& line : log.lines()) {
      EXPECT_TRUE(line.starts_with("[20")) << line;
      // The digest is listed beside the password because it is enough to sign in with format "m".
      // 246810 is the code that the deadline test types, and the last two are fragments, which
      // catch values that cannot be written out in full here.
      for (const std::string& secret :
           {demo.account, demo.password, md5_hex(demo.password), demo.phone, std::string("246810"),
            std::string("tok-"), std::string("sign=")}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
      }
    }
    expect_settings_intact();
  }
  // Counts from the start of the service, not of the test: take the number before a call and
  // compare it afterwards.
  std::size_t requests(const char* path) const { return account_service().requests(path).size(); }

  // As a member it is constructed before SetUp and destroyed after TearDown, so it spans the start
  // of the application as well as the final checks.
  LogCapture log;
};

}  // namespace

TEST_F(SignInTest, AccountChecksRefuseWithoutARequest) {
  // The rows pin down the order and the unit of the checks. Lengths are in bytes: 5 and 19 are
  // refused for the account, with "m" as well. The password's length is checked for "" and also
  // for an unknown format such as "x", while the table further down shows that "m" skips it. The
  // key serves twice, translated in the answer and raw in the log.
  struct Case {
    std::string account, password, format, key;
  } cases[] = {
      {"", "secret12", "", "empty_credentials"},
      {"tessa_player", "", "m", "empty_credentials"},
      {"", "0123456789abcdef0123456789abcdef", "m", "empty_credentials"},   // emptiness comes first
      {"abcde", "secret12", "", "username_length"},
      {"七个中文字符长", "secret12", "", "username_length"},                // 21 bytes
      {std::string(19, 'a'), "secret12", "m", "username_length"},
      {"tessa_player", "12345", "", "password_length"},
      {"tessa_player", std::string(19, 'x'), "x", "password_length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + " / " + c.format);
    auto before = requests(kLogin);
    auto mark = recorder().mark();
    auto r = call("on_click_login", login_args(c.account, c.password, c.format));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), translate(c.key));
    EXPECT_EQ(requests(kLogin), before) << "no request for a refused input";
    EXPECT_TRUE(events_since(mark).empty());
  }
  // A refused input still goes through the logging of a finished request, with a duration and code
  // 400. The log keeps the untranslated key, although the page received the translated text.
  EXPECT_FALSE(log.matching("[LOGIN] 登录请求完成，耗时: ").empty());
  EXPECT_FALSE(log.matching("ms, code: 400").empty());
  EXPECT_FALSE(log.matching("[LOGIN] 登录失败 - code: 400, msg: username_length").empty());
  EXPECT_FALSE(get_logged_in_user());

  // Inputs at the edges pass the checks and reach the service: six Chinese
  // characters (18 bytes), a 6-byte password, a 5-character digest with "m"
  // sent unchanged.
  struct Sent {
    std::string account, password, format, sent_password;
  } sent[] = {
      {"六个中文字符", "secret12", "", md5_hex("secret12")},
      {"tessa_player", "密码", "", md5_hex("密码")},
      {"tessa_player", "12345", "m", "12345"},
  };
  // The error expected here is the service's own wording for bad credentials, not a translated
  // check, so it already shows that the input got past the checks; the recorded parameters then
  // show in what form.
  for (const auto& s : sent) {
    auto r = call("on_click_login", login_args(s.account, s.password, s.format));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "账号或密码错误");
    auto last = account_service().requests(kLogin).back();
    EXPECT_TRUE(last.accepted) << last.problem;
    EXPECT_EQ(last.param("account"), s.account);
    EXPECT_EQ(last.param("password"), s.sent_password);
  }
}

TEST_F(SignInTest, ATypedPasswordSignsInAndIsRememberedAsItsDigest) {
  auto demo = fakes::FakeAccountService::demo_account();
  const std::string digest = md5_hex(demo.password);
  auto mark = recorder().mark();
  auto r = call("on_click_login", login_args(demo.account, demo.password));
  ASSERT_TRUE(r.ok) << r.error();
  // The events came before the answer: the remembered sign-in, then the account.
  EXPECT_EQ(events_since(mark), (std::vector<std::string>{"update_login_user", "update_user_data"}));
  // The answer is a text that itself contains JSON, so it has to be parsed once more before its
  // fields can be compared.
  auto reply = Json::parse(r.value.get<std::string>());
  // Read after the sign-in, so that the token compared below is the one the service holds now.
  auto stored = account_service().account(demo.account);
  ASSERT_TRUE(stored);
  EXPECT_EQ(reply["account"], demo.account);
  EXPECT_EQ(reply["token"], stored->token);
  // Checked on the raw text, because comparing parsed objects by key says nothing about the order
  // of the fields.
  EXPECT_TRUE(r.value.get<std::string>().starts_with(R"({"account":")")) << "the record's field order";
  EXPECT_FALSE(reply.contains("vip_level"));

  auto remembered = recorder().events("update_login_user").back().payload;
  EXPECT_EQ(remembered, (Json{{"format", "m"}, {"user_name", demo.account}, {"user_token", digest}}));
  auto user = recorder().events("update_user_data").back().payload;
  ASSERT_TRUE(user.is_object());
  EXPECT_EQ(user["account"], demo.account);
  // The exact size makes the test fail when a field is added to the event's record or dropped from
  // it, even if no other line looks at that field.
  EXPECT_EQ(user.size(), 15u);

  EXPECT_EQ(account_service().requests(kLogin).back().param("password"), digest);
  // The account name is stored readable, while the digest and the token have to be read through
  // the decrypting getter.
  EXPECT_EQ(cache_get("user_name"), demo.account);
  EXPECT_EQ(cache_get_decrypted("user_token"), digest);
  EXPECT_NE(cache_get("user_token"), digest) << "kept protected";
  EXPECT_EQ(cache_get_decrypted("USER_INFO"), stored->token);
  EXPECT_EQ(get_logged_in_user()->account, demo.account);
  EXPECT_EQ(get_remembered_user(), (UserData{demo.account, digest, "m"}));

  // The start line masks the account; the password never shows.
  EXPECT_EQ(log.matching("[LOGIN] 登录请求开始 - username: tes***er, format: ").size(), 1u) << log.all();
  EXPECT_EQ(log.matching("[LOGIN] 登录成功 - user: tes***er").size(), 1u);

  // Signing in again from the remembered digest sends it unchanged and
  // rewrites nothing of the remembered sign-in.
  cache_remove("user_name");
  mark = recorder().mark();
  auto again = call("on_click_login", login_args(demo.account, digest, "m"));
  ASSERT_TRUE(again.ok) << again.error();
  EXPECT_EQ(events_since(mark), (std::vector<std::string>{"update_user_data"}));
  EXPECT_EQ(account_service().requests(kLogin).back().param("password"), digest);
  EXPECT_FALSE(cache_get("user_name"));
  // The token is outside that rule: it is stored after this sign-in too, as the service may have
  // issued another one.
  EXPECT_EQ(cache_get_decrypted("USER_INFO"), account_service().account(demo.account)->token);
}

TEST_F(SignInTest, ServiceRefusalsLeaveEverythingAsItWas) {
  auto demo = fakes::FakeAccountService::demo_account();
  auto mark = recorder().mark();
  auto wrong = call("on_click_login", login_args(demo.account, "not-the-password"));
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error(), "账号或密码错误");
  EXPECT_FALSE(log.matching("[LOGIN] 登录失败 - code: 1001, msg: 账号或密码错误").empty());

  // A message that is a key of the translations reaches the page translated
  // from the account sign-in only; code 200 without data is a failure too.
  const std::string locked = R"({"code":1009,"msg":"account.locked"})";
  const std::string no_data = R"({"code":200,"msg":"稍后再试","data":null})";
  // The replies are used up in order, and both commands draw from the same path, so the four
  // entries must match the four calls below: locked for account, locked for phone, then no data
  // for account, no data for phone.
  account_service().script(kLogin, {fakes::AccountReply::raw(locked), fakes::AccountReply::raw(locked),
                                    fakes::AccountReply::raw(no_data), fakes::AccountReply::raw(no_data)});
  EXPECT_EQ(call("on_click_login", login_args(demo.account, demo.password)).error(), "账号已被锁定，请联系客服");
  EXPECT_EQ(call("on_mobile_login", {{"phone", demo.phone}, {"code", "1"}}).error(), "account.locked");
  EXPECT_EQ(call("on_click_login", login_args(demo.account, demo.password)).error(), "稍后再试");
  EXPECT_EQ(call("on_mobile_login", {{"phone", demo.phone}, {"code", "1"}}).error(), "稍后再试");
  account_service().script(kCaptcha, {fakes::AccountReply::raw(locked), fakes::AccountReply::raw(no_data)});
  EXPECT_EQ(call("get_mobile_code", {{"phone", demo.phone}}).error(), "account.locked");
  EXPECT_EQ(call("get_mobile_code", {{"phone", demo.phone}}).error(), "稍后再试");

  // A service that fails every attempt: the translated failure text.
  std::vector<fakes::AccountReply> garbage(3, fakes::AccountReply::garbage());
  account_service().script(kLogin, garbage);
  // The credentials are correct, so the failure can come only from the unreadable replies.
  auto failed = call("on_click_login", login_args(demo.account, demo.password));
  EXPECT_EQ(failed.error(), translate("request_failed"));
  EXPECT_FALSE(log.matching("[LOGIN] 登录请求完成，耗时: ").empty());
  // Code -1 stands for a request that brought no usable answer, unlike the service's own 1001 or
  // the 400 of the local checks.
  EXPECT_FALSE(log.matching("code: -1").empty());

  // The mark dates from the start of the test, so this covers every failed call above, not just
  // the last one.
  EXPECT_TRUE(events_since(mark).empty());
  EXPECT_FALSE(get_logged_in_user());
  EXPECT_FALSE(get_remembered_user());
  EXPECT_FALSE(cache_get("user_name"));
  EXPECT_FALSE(cache_get("USER_INFO"));
}

TEST_F(SignInTest, TheDeadlineAbandonsTheRequestAndTheServiceSeesTheConnectionClose) {
  auto demo = fakes::FakeAccountService::demo_account();
  struct Case {
    const char* command;
    Json args;
    const char* path;
    std::string answer, line;
  } cases[] = {
      {"on_click_login", login_args(demo.account, demo.password), kLogin, "登录请求超时，请检查网络连接后重试",
       "[LOGIN] 登录请求超时！耗时: "},
      {"on_mobile_login", {{"phone", demo.phone}, {"code", "246810"}}, kLogin,
       "手机登录请求超时，请检查网络连接后重试", "[MOBILE_LOGIN] 手机登录请求超时！耗时: "},
      {"get_mobile_code", {{"phone", demo.phone}}, kCaptcha, "获取验证码请求超时，请检查网络连接后重试",
       "[MOBILE_CODE] 获取验证码请求超时！耗时: "},
  };
  // A running total over the cases, because the service counts closed connections across them: the
  // waits are for 2, 4 and 6.
  std::size_t hangs = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Three hanging replies are scripted although two are used, so an unexpected further attempt
    // would hang as well and show up in the request count.
    account_service().script(c.path, std::vector<fakes::AccountReply>(3, fakes::AccountReply::hang()));
    auto before = requests(c.path);
    auto mark = recorder().mark();
    auto start = std::chrono::steady_clock::now();
    auto r = call(c.command, c.args);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), c.answer);
    // Depends on the short durations: the first attempt takes 2 s of the 2.5 s, which leaves 0.5 s
    // for the second. A deadline below the client's own limit would end the call after one
    // request.
    EXPECT_GE(took, quick_times().sign_in_deadline);
    // The client's 2 s ended the first attempt; the second was in flight at
    // the 2.5 s deadline and was dropped with its connection.
    EXPECT_EQ(requests(c.path), before + 2);
    hangs += 2;
    EXPECT_TRUE(account_service().wait_for_closed_hangs(hangs, 10s));
    EXPECT_TRUE(reported(log, c.line));
    EXPECT_TRUE(events_since(mark).empty());
    // Drops the hanging reply that was left over, which would otherwise meet the next request to
    // this path, possibly in another test.
    account_service().script(c.path, {});
  }
  // The time-out lines identify the user in masked form: the account for the account sign-in, the
  // first three and last four digits for the phone commands.
  EXPECT_FALSE(log.matching("ms, username: tes***er").empty());
  EXPECT_FALSE(log.matching("ms, phone: 138****8000").empty());
  EXPECT_FALSE(get_logged_in_user());
  EXPECT_FALSE(cache_get("USER_INFO"));
}

TEST_F(SignInTest, RegistrationIsClosed) {
  // Counts requests to every path, so a registration sent to an unexpected address would be
  // noticed too.
  auto before = account_service().requests().size();
  auto r = call("on_click_register", {{"account", "new_player_01"}, {"password", "whatever1"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "注册已关闭");
  EXPECT_EQ(log.matching("Register button clicked with username: new***01, password: ***").size(), 1u);
  auto missing = call("on_click_register", {{"account", "new_player_01"}});
  // A missing argument is answered with an error that names both the argument and the command,
  // before the closed-registration answer is reached.
  EXPECT_EQ(missing.error(), "invalid argument `password` for command `on_click_register`: the key is missing");
  EXPECT_EQ(account_service().requests().size(), before);
  EXPECT_TRUE(log.matching("whatever1").empty());
}

TEST_F(SignInTest, PhoneSignInWithTheSmsCode) {
  auto demo = fakes::FakeAccountService::demo_account();
  auto mark = recorder().mark();
  auto code = call("get_mobile_code", {{"phone", demo.phone}});
  ASSERT_TRUE(code.ok) << code.error();
  // Success is an empty text: the code itself is not handed to the page.
  EXPECT_EQ(code.value, "");
  auto sent = account_service().requests(kCaptcha).back();
  EXPECT_TRUE(sent.accepted) << sent.problem;
  EXPECT_EQ(sent.param("tpl"), "login");
  EXPECT_TRUE(events_since(mark).empty());

  auto wrong = call("on_mobile_login", {{"phone", demo.phone}, {"code", "000000"}});
  EXPECT_EQ(wrong.error(), "验证码错误");
  EXPECT_FALSE(log.matching("[MOBILE_LOGIN] 手机登录失败 - code: 1004, msg: 验证码错误, 耗时: ").empty());

  // The code is taken from the fake service, in place of the phone that would receive it.
  // Dereferencing it relies on the successful request asserted above.
  auto r = call("on_mobile_login", {{"phone", demo.phone}, {"code", *account_service().sms_code_sent(demo.phone)}});
  ASSERT_TRUE(r.ok) << r.error();
  EXPECT_EQ(Json::parse(r.value.get<std::string>())["account"], demo.account);
  // The mark was set before the code was requested, so the single event also shows that the
  // refused code 000000 emitted nothing.
  EXPECT_EQ(events_since(mark), (std::vector<std::string>{"update_user_data"})) << "no remembered sign-in";
  EXPECT_FALSE(cache_get("user_name"));
  EXPECT_FALSE(get_remembered_user());
  EXPECT_EQ(cache_get_decrypted("USER_INFO"), account_service().account(demo.account)->token);
  EXPECT_EQ(get_logged_in_user()->account, demo.account);

  EXPECT_EQ(log.matching("[MOBILE_CODE] 获取验证码请求开始 - phone: 138****8000").size(), 1u) << log.all();
  EXPECT_EQ(log.matching("[MOBILE_CODE] 获取验证码成功 - phone: 138****8000").size(), 1u);
  // Two start lines, one for the wrong code and one for the right one.
  EXPECT_EQ(log.matching("手机登录请求开始 - phone: 138****8000, code: ***").size(), 2u);
  EXPECT_EQ(log.matching("[MOBILE_LOGIN] 手机登录成功 - phone: 138****8000").size(), 1u);

  // The SMS reply's data may also be a text.
  account_service().script(kCaptcha, {fakes::AccountReply::raw(R"({"code":200,"msg":"ok","data":"sent"})")});
  EXPECT_TRUE(call("get_mobile_code", {{"phone", demo.phone}}).ok);
}

TEST_F(SignInTest, OddCharactersTravelAsTypedAndStayOutOfTheLog) {
  // Values that the query must carry as they are, and a line break that must
  // not start a log line of its own.
  const std::string account = "a&b=c+d#%e 中\n";
  auto r = call("on_click_login", login_args(account, "p&s=w+o#r%d 密"));
  EXPECT_EQ(r.error(), "账号或密码错误");
  auto seen = account_service().requests(kLogin).back();
  EXPECT_TRUE(seen.accepted) << seen.problem;
  EXPECT_EQ(seen.param("account"), account);
  EXPECT_EQ(seen.param("password"), md5_hex("p&s=w+o#r%d 密"));

  const std::string phone = "138 0013&8000\r\n[";
  EXPECT_EQ(call("on_mobile_login", {{"phone", phone}, {"code", "1 2&3"}}).error(), "验证码错误");
  seen = account_service().requests(kLogin).back();
  EXPECT_TRUE(seen.accepted) << seen.problem;
  EXPECT_EQ(seen.param("phone"), phone);
  EXPECT_EQ(seen.param("captcha"), "1 2&3");
  // The mask keeps the first three and the last four characters. Here the last four are 0,
  // carriage return, line feed and [, and the two control characters must appear escaped.
  EXPECT_FALSE(log.matching("phone: 138****0\\r\\n[").empty()) << log.all();

  // No checks on the phone sign-in: an empty phone and code are still sent.
  auto before = requests(kLogin);
  EXPECT_FALSE(call("on_mobile_login", {{"phone", ""}, {"code", ""}}).ok);
  EXPECT_EQ(requests(kLogin), before + 1);
  EXPECT_EQ(account_service().requests(kLogin).back().param("phone"), "");
}

TEST_F(SignInTest, TokenSignInReplacesTheCachedToken) {
  auto refresh = [] { return call("on_auto_login"); };
  auto before = requests(kRefresh);
  // Three states give the same refusal without a request: no stored token, one of 5 characters and
  // an empty one. The 6 characters used further down are enough to be sent.
  EXPECT_EQ(refresh().error(), "token错误,无法自动登录");
  ASSERT_TRUE(cache_set_encrypted("USER_INFO", "12345"));
  EXPECT_EQ(refresh().error(), "token错误,无法自动登录");
  ASSERT_TRUE(cache_set_encrypted("USER_INFO", ""));
  EXPECT_EQ(refresh().error(), "token错误,无法自动登录") << "the page's empty token after a logout";
  EXPECT_EQ(requests(kRefresh), before);

  ASSERT_TRUE(cache_set_encrypted("USER_INFO", "123456"));
  // A different text from the local refusal above: this one is given after the service has been
  // asked.
  EXPECT_EQ(refresh().error(), "token已失效");
  EXPECT_EQ(requests(kRefresh), before + 1);
  EXPECT_EQ(cache_get_decrypted("USER_INFO"), "123456") << "a failed sign-in changes nothing";
  EXPECT_FALSE(log.matching("auto_login failed: token已失效").empty());

  auto demo = fakes::FakeAccountService::demo_account();
  // The old token must be read before the refresh and the fresh one after it, since the service
  // replaces the token in the account's record.
  const std::string old_token = account_service().account(demo.account)->token;
  ASSERT_TRUE(cache_set_encrypted("USER_INFO", old_token));
  auto mark = recorder().mark();
  auto r = refresh();
  ASSERT_TRUE(r.ok) << r.error();
  auto fresh = account_service().account(demo.account)->token;
  EXPECT_NE(fresh, old_token);
  EXPECT_EQ(Json::parse(r.value.get<std::string>())["token"], fresh);
  EXPECT_EQ(cache_get_decrypted("USER_INFO"), fresh);
  EXPECT_EQ(events_since(mark), (std::vector<std::string>{"update_user_data"}));
  EXPECT_FALSE(get_remembered_user());
  EXPECT_TRUE(account_service().requests(kRefresh).back().accepted);
}

TEST_F(SignInTest, LogoutForgetsTheAccountButNotTheSettings) {
  auto demo = fakes::FakeAccountService::demo_account();
  ASSERT_TRUE(call("on_click_login", login_args(demo.account, demo.password)).ok);
  auto mark = recorder().mark();
  auto r = call("on_click_logout");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, "Logout successful");
  // The mark limits the wait to events after the sign-in, and the wait allows for an event that
  // arrives later than the answer.
  auto ev = recorder().wait_for_event("clear_user_data", 2s, mark);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload, nullptr);
  EXPECT_FALSE(get_logged_in_user());
  // The remembered sign-in is gone although user_name is still in the settings, so the two must
  // not be taken for the same state.
  EXPECT_FALSE(get_remembered_user());
  EXPECT_TRUE(cache_get("user_name"));
  EXPECT_TRUE(cache_get("USER_INFO"));

  // Nobody signed in: the same answer and event.
  mark = recorder().mark();
  EXPECT_EQ(call("on_click_logout").value, "Logout successful");
  EXPECT_TRUE(recorder().wait_for_event("clear_user_data", 2s, mark));
}

TEST_F(SignInTest, OverlappingSignInsEndWithTheLaterSuccess) {
  auto demo = fakes::FakeAccountService::demo_account();
  fakes::FakeAccount second = demo;
  second.account = "second_player";
  second.phone = "13900139000";
  account_service().add_account(second);
  // Both requests are at the service before either is answered; the first
  // success comes first, the later one after it. The service is the test
  // program's: its request numbers go on from the tests before, and what this
  // test holds is released however it ends.
  const auto seen = account_service().requests(kLogin).size();
  // Request numbers start at 1 and include earlier tests: with 7 requests seen, the two sign-ins
  // are numbers 8 and 9.
  const int one = int(seen) + 1, two = int(seen) + 2;
  struct Holds {
    int one, two;
    ~Holds() {
      account_service().release_at(kLogin, one);
      account_service().release_at(kLogin, two);
    }
  } holds{one, two};
  // Both holds must be in place before the first request leaves, or it could be answered at once
  // and the sign-ins would not overlap.
  account_service().hold_at(kLogin, one);
  account_service().hold_at(kLogin, two);
  // Started through a future, because a call that waits for its answer would block here while the
  // service holds the request.
  auto first = shell::headless::invoke(app().handle(), "on_click_login", login_args(demo.account, demo.password));
  // Waiting for the arrival fixes the numbering: without it the second sign-in might reach the
  // service first and take the number meant for this one.
  ASSERT_TRUE(account_service().wait_for_requests(kLogin, seen + 1, 10s));
  auto later = shell::headless::invoke(app().handle(), "on_click_login", login_args(second.account, second.password));
  ASSERT_TRUE(account_service().wait_for_requests(kLogin, seen + 2, 10s));
  account_service().release_at(kLogin, one);
  // Taking the first result before the second release lets the first sign-in finish, so the order
  // of the two successes is certain.
  EXPECT_TRUE(first.get().ok);
  account_service().release_at(kLogin, two);
  EXPECT_TRUE(later.get().ok);
  // The signed-in user, the remembered name and the stored token must all belong to the second
  // account; a mixture would mean that the first sign-in's results partly survived.
  EXPECT_EQ(get_logged_in_user()->account, "second_player");
  EXPECT_EQ(cache_get("user_name"), "second_player");
  EXPECT_EQ(cache_get_decrypted("USER_INFO"), account_service().account("second_player")->token);
}
