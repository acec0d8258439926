// Every deadline of the launcher expires again and again while its request is
// in flight: the sign-in's, the SMS sign-in's and the SMS code's, the real-name
// verification's, the account sender's own limit per attempt and the HTTP
// client's, the patch query's, and the stop of a QR poll. In most rounds the
// fake service answers at the very moment the deadline expires, so that the
// transfer ends as the deadline fires; in the others it never answers. Every
// command answers, a round whose service never answered never succeeds, every
// connection the launcher gave up is closed and no transfer is left in the
// engine. The sanitizer builds (scripts/test --sanitize) run this test to catch
// what a crash at an expiry shows only now and then.
#include "app/config.hpp"
#include "app/login/storage.hpp"
#include "app/service.hpp"
#include "platform/http.hpp"

#include "account_support.hpp"
#include "patch_service.hpp"

#include <algorithm>
#include <thread>

using namespace launcher;
using namespace account_test;
using testing_support::eventually;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char kLogin[] = "/LoginV17/unified";
constexpr const char kCaptcha[] = "/Publics/captcha";
constexpr const char kAuth[] = "/NameV4/auth";
constexpr const char kQrStatus[] = "/user-center/api/v1/scan/login";
constexpr const char kNoAnswer[] = "no answer within the time-out";
constexpr int kRounds = 60;   // per command and set of durations
constexpr int kSpare = 4;     // hangs scripted beyond the requests of a round

const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(launcher::invoke_handler));

fakes::FakePatchService& patch_service() {
  static auto* service = new fakes::FakePatchService();
  return *service;
}

// The account that the real-name rounds verify; its token never changes.
fakes::FakeAccount auth_account() {
  fakes::FakeAccount a;
  a.account = "verity_player";
  a.password = "verity123";
  a.token = "tok-verity";
  a.certified = false;
  return a;
}

// How long a request takes here when the service answers at once (the
// median of a few SMS code requests, which write nothing to disk), and the
// deadline of the rounds: four times that, at least 15 ms, so that every
// request reaches the service well before it.
struct Pace {
  Clock::duration round_trip;
  std::chrono::milliseconds deadline;
};

Pace measure_pace() {
  auto demo = fakes::FakeAccountService::demo_account();
  std::vector<Clock::duration> took;
  for (int i = 0; i < 8; ++i) {
    auto start = Clock::now();
    auto r = call("get_mobile_code", {{"phone", demo.phone}});
    EXPECT_TRUE(r.ok) << r.error();
    if (i > 0) took.push_back(Clock::now() - start);   // the first one opens the way
  }
  std::sort(took.begin(), took.end());
  auto median = took[took.size() / 2];
  return {median, std::max<std::chrono::milliseconds>(std::chrono::ceil<std::chrono::milliseconds>(4 * median), 15ms)};
}

// Round `i`: whether the service never answers, and else how far from the
// deadline its answer leaves (from two round trips early to two late).
bool hangs(int i) { return i % 4 == 3; }
Clock::duration offset(int i, const Pace& pace) { return pace.round_trip * ((i % 9) - 4) / 2; }

// The launcher's start options with these account durations and patch limit,
// the account service and, in test mode, the patch service.
void start(AccountTimes times, std::chrono::milliseconds patch_timeout) {
  auto options = testing_support::start_options();
  options.services.account = account_service().url();
  options.account_times = times;
  options.patch_timeout = patch_timeout;
  apply_start_options(std::move(options));
  apply_command_line({"launcher", "start_mode=test", "patch_url=" + patch_service().url()});
}

struct Command {
  std::string name;
  Json args;
  const char* path;   // nullptr: the patch service
};

// Runs the rounds of `commands` in turn; `replies` is how many requests a
// round may send (its first is the one aimed at the deadline).
void run_rounds(const std::vector<Command>& commands, const Pace& pace, Clock::duration aim, int replies,
                const std::function<void()>& before_each = {}) {
  for (int i = 0; i < kRounds; ++i) {
    const Command& c = commands[static_cast<std::size_t>(i) % commands.size()];
    SCOPED_TRACE(c.name + " round " + std::to_string(i));
    if (before_each) before_each();
    const auto moment = Clock::now() + aim + offset(i, pace);
    // A request of the round before that the service reads only now takes
    // one of the spare hangs.
    const auto count = static_cast<std::size_t>(replies + kSpare);
    if (c.path) {
      std::vector<fakes::AccountReply> script(count, fakes::AccountReply::hang());
      if (!hangs(i)) script[0] = fakes::AccountReply::answer_at(moment);
      account_service().script(c.path, std::move(script));
    } else {
      std::vector<fakes::Reply> script(count, fakes::Reply::hang());
      if (!hangs(i)) script[0] = fakes::Reply::normal_at(moment);
      patch_service().script(std::move(script));
    }
    auto r = call(c.name, c.args, 60s);
    ASSERT_NE(r.error(), kNoAnswer);
    if (hangs(i)) {
      EXPECT_FALSE(r.ok) << "a service that never answered";
    }
  }
}

// Every request that the service left hanging was given up by the launcher
// with its connection closed, and the engine carries nothing more.
void expect_everything_given_up() {
  EXPECT_TRUE(eventually(
      [] {
        auto all = account_service().requests();
        return std::all_of(all.begin(), all.end(),
                           [](const fakes::AccountRequest& r) { return r.answered != "hang" || r.closed_by_client; });
      },
      30s, 20ms))
      << "a hung request whose connection the launcher kept open";
  EXPECT_TRUE(eventually([] { return platform::http::active_transfers() == 0; }, 30s, 20ms))
      << platform::http::active_transfers() << " transfers left in the engine";
}

class DeadlineStress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app();
    account_service().add_account(fakes::FakeAccountService::demo_account());
    account_service().add_account(auth_account());
    fakes::PatchAnswer answer;
    answer.sdk_url = account_service().url();
    answer.game_urls = {"http://127.0.0.1:9/game"};
    patch_service().set_answer(answer);
    start(quick_times(), 15s);
    pace_ = measure_pace();
  }
  void SetUp() override { signed_out(); }
  void TearDown() override {
    for (const char* path : {kLogin, kCaptcha, kAuth, kQrStatus}) account_service().script(path, {});
    account_service().set_delay(kQrStatus, 0ms);
    patch_service().script({});
    expect_everything_given_up();
    start(quick_times(), 15s);
  }

  // Each command in a thread of its own, all at once: the sign-ins (account
  // and SMS, one service path), the SMS code, the real-name verification with
  // its account signed in before each round, and the patch query.
  static void all_commands_at_once(Clock::duration aim, int replies) {
    auto demo = fakes::FakeAccountService::demo_account();
    std::vector<std::vector<Command>> groups = {
        {{"on_click_login", {{"account", demo.account}, {"password", demo.password}, {"format", ""}}, kLogin},
         {"on_mobile_login", {{"phone", demo.phone}, {"code", "246810"}}, kLogin}},
        {{"get_mobile_code", {{"phone", demo.phone}}, kCaptcha}},
        {{"on_click_auth", {{"realName", "张三"}, {"idCard", "110101200501011234"}}, kAuth}},
        {{"query_launcher_patch", Json::object(), nullptr}},
    };
    auto sign_in_verity = [] {
      UserLoginData user;
      user.account = auth_account().account;
      user.token = auth_account().token;
      store_user_info(user);
    };
    std::vector<std::thread> threads;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const bool verifies = groups[g][0].path && std::string(groups[g][0].path) == kAuth;
      std::function<void()> before = verifies ? std::function<void()>(sign_in_verity) : std::function<void()>();
      threads.emplace_back([&, g, before] { run_rounds(groups[g], pace_, aim, replies, before); });
    }
    for (auto& t : threads) t.join();
  }

  static Pace pace_;
};

Pace DeadlineStress::pace_{};

}  // namespace

TEST_F(DeadlineStress, TheCommandsDeadlinesExpireAsTheAnswerArrives) {
  // Only the commands' own deadlines (and the patch query's limit) expire.
  auto times = quick_times();
  times.attempt_limit = 30s;
  times.connect_timeout = 30s;
  times.request_timeout = 30s;
  times.sign_in_deadline = pace_.deadline;
  times.auth_deadline = pace_.deadline;
  start(times, pace_.deadline);
  all_commands_at_once(pace_.deadline, 1);
}

TEST_F(DeadlineStress, AnAttemptsLimitAndTheClientsExpireTogetherAndTheCommandsDeadlineDuringTheRetries) {
  // The first attempt's own limit and the HTTP client's expire at the same
  // moment as the answer arrives; the later attempts hang, and the command's
  // deadline expires during the third (or during a pause before it).
  auto times = quick_times();
  times.attempt_limit = pace_.deadline;
  times.request_timeout = pace_.deadline;
  times.connect_timeout = pace_.deadline;
  times.retry_base = 1ms;
  times.long_retry_base = 2ms;
  times.sign_in_deadline = pace_.deadline * 5 / 2;
  times.auth_deadline = pace_.deadline * 5 / 2;
  start(times, pace_.deadline);
  all_commands_at_once(pace_.deadline, 3);
}

TEST_F(DeadlineStress, AStopArrivesAsTheQrStatusAnswerDoes) {
  auto times = quick_times();
  times.qr_first_poll = 0ms;
  times.qr_poll_interval = 60s;   // after an answer the task waits until it is stopped
  start(times, 15s);
  account_service().set_qr_steps({{1}});
  const auto wait = pace_.deadline;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("QR round " + std::to_string(i));
    account_service().set_delay(kQrStatus, hangs(i) ? 0ms : wait);
    account_service().script(kQrStatus, {hangs(i) ? fakes::AccountReply::hang() : fakes::AccountReply::status_code(200)});
    const auto before = account_service().requests(kQrStatus).size();
    auto r = call("on_click_qr");
    ASSERT_TRUE(r.ok) << r.error();
    ASSERT_TRUE(eventually([&] { return account_service().requests(kQrStatus).size() > before; }, 30s, 1ms));
    const auto arrived = account_service().requests(kQrStatus)[before].at;
    std::this_thread::sleep_until(arrived + wait + offset(i, pace_));
    auto stopped = call("stop_qr_request");
    ASSERT_TRUE(stopped.ok) << stopped.error();
    ASSERT_TRUE(eventually([] { return !qr_poll_sender().has_value(); }, 30s, 1ms)) << "the poll task still runs";
  }
}
