// The patch-service query against the fake patch service: how each answer is
// read and spread, what a failed query leaves, and the page's command.
#include "prelude.hpp"

#include "app/cache.hpp"
#include "app/config.hpp"
#include "app/feature_switches.hpp"
#include "app/program/router.hpp"
#include "app/program/start_options.hpp"
#include "app/report.hpp"
#include "app/service.hpp"
#include "app/service_addresses.hpp"
#include "updater_plugin/endpoint_override.hpp"

#include "patch_service.hpp"
#include "report_service.hpp"

using fakes::PatchAnswer;
using fakes::Reply;

namespace {

// The comma expression runs working_folder() for its effect during static initialisation.
// Initialisers in one source file run from top to bottom, so the folder is dealt with before the
// shell environment below is constructed; keep these two in this order.
const bool kInWorkingFolder = (testing_support::working_folder(), true);
// googletest takes ownership of the environment and deletes it, so the pointer must not be freed
// here. Registering it from a static initialiser puts it in place before the tests run.
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(invoke_handler));

// The patch service, the report service and test mode with the patch service's
// address from the command line, as a test start of the launcher has them.
struct Services {
  // Both fakes are members, so they are fully constructed before the constructor body asks for
  // patch.url().
  fakes::FakePatchService patch;
  fakes::FakeReportService reports;
  Services() {
    auto options = testing_support::start_options();
    // The lambda captures this, so the object must neither move nor be destroyed while the options
    // are in use.
    options.report_url = [this] { return reports.url(); };
    apply_start_options(std::move(options));
    start_report_task();
    apply_command_line({"launcher", "start_mode=test", "patch_url=" + patch.url()});
  }
};

Services& services() {
  // Built on the first call and never deleted, which keeps the captured this valid until the
  // process ends. Every test therefore shares the same fakes, including any answer an earlier test
  // left set.
  static auto* s = new Services();
  return *s;
}

std::string account_base() { return build_request_url("", {}); }

struct Holders {
  std::string game, account, report;
  std::vector<std::string> switches;
  std::optional<std::string> cg;
  updater_plugin::EndpointOverride endpoints;
  // The defaulted comparison covers every member, so a field added here takes part in each
  // before-and-after check.
  bool operator==(const Holders&) const = default;
};

Holders holders() {
  // Filled by position, so the order must match the declaration in Holders. The three leading
  // strings would swap without a compile error.
  return {get_game_base_url(), account_base(), get_report_url(), func_switches(), cache_get("CG_URL"),
          updater_plugin::update_endpoints_override()};
}

// Every holder to a known value before a query.
Holders reset_holders() {
  set_game_base_url("http://before.example/PC/Win64");
  set_account_base_url("https://account.before.example");
  set_report_url("http://report.before.example/r");
  replace_func_switches({"oldSwitch"});
  (void)cache_set("CG_URL", "cg-before");
  updater_plugin::set_update_endpoints_override({"https://update.before.example/u.json"});
  // Read back through the getters, so the baseline is in the same form as the state later compared
  // with it.
  return holders();
}

PatchAnswer full_answer() {
  PatchAnswer a;
  a.sdk_url = "https://account.new.example";
  a.game_urls = {"http://files.new.example/PC/Win64", "http://mirror.new.example/PC/Win64"};
  a.update_urls = std::vector<std::string>{"https://u1.new.example/a.json", "http://u2.new.example/b.json"};
  a.cg_url = "https://cg.new.example";
  a.func_switch = std::vector<std::string>{"qrLogin", "other"};
  a.report_url = "http://report.new.example/gen_client_report";
  return a;
}

// A running total on the shared recorder. Callers compare it with an earlier count, never with a
// fixed number.
std::size_t check_update_count() { return SharedShell::recorder().events("check_update").size(); }

}  // namespace

TEST(PatchQuery, SpreadsEachAnswerAsItSays) {
  auto& s = services();
  SharedShell::get();
  const auto before = reset_holders();

  // The state expected after an unmodified full_answer(). Each case copies it and edits only the
  // fields its change affects.
  Holders all = before;
  all.game = "http://files.new.example/PC/Win64";
  all.account = "https://account.new.example";
  all.report = "http://report.new.example/gen_client_report";
  all.switches = {"qrLogin", "other"};
  all.cg = "https://cg.new.example";
  all.endpoints = std::vector<std::string>{"https://u1.new.example/a.json", "http://u2.new.example/b.json"};

  // The two functions work as a pair: change edits the answer that is sent, expect edits the
  // wanted state. Clearing game_urls, for instance, goes with setting game back to before.game
  // while the other five holders still take their new values.
  struct Case {
    const char* label;
    std::function<void(PatchAnswer&)> change;
    std::function<void(Holders&)> expect;   // applied to `all`
  } cases[] = {
      {"every field", [](PatchAnswer&) {}, [](Holders&) {}},
      {"empty game_urls keeps the game address", [](PatchAnswer& a) { a.game_urls.clear(); },
       [&](Holders& h) { h.game = before.game; }},
      {"an empty first game URL empties it", [](PatchAnswer& a) { a.game_urls = {"", "http://x.example"}; },
       [](Holders& h) { h.game = ""; }},
      {"empty sdk_url keeps the account address", [](PatchAnswer& a) { a.sdk_url = ""; },
       [&](Holders& h) { h.account = before.account; }},
      {"plain-http sdk_url elsewhere is refused", [](PatchAnswer& a) { a.sdk_url = "http://account.new.example"; },
       [&](Holders& h) { h.account = before.account; }},
      {"plain-http sdk_url on the loopback in test mode", [](PatchAnswer& a) { a.sdk_url = "http://127.0.0.1:8081"; },
       [](Holders& h) { h.account = "http://127.0.0.1:8081"; }},
      {"no func_switch switches every feature off", [](PatchAnswer& a) { a.func_switch.reset(); },
       [](Holders& h) { h.switches = {}; }},
      {"an empty cg_url is stored", [](PatchAnswer& a) { a.cg_url = ""; }, [](Holders& h) { h.cg = ""; }},
      {"no cg_url keeps the setting", [](PatchAnswer& a) { a.cg_url.reset(); },
       [&](Holders& h) { h.cg = before.cg; }},
      {"an empty report_url empties it", [](PatchAnswer& a) { a.report_url = ""; }, [](Holders& h) { h.report = ""; }},
      {"no report_url keeps it", [](PatchAnswer& a) { a.report_url.reset(); },
       [&](Holders& h) { h.report = before.report; }},
      {"only the update URLs that parse",
       [](PatchAnswer& a) {
         // Entries are judged one by one: the first three are dropped, the fourth stays, and the
         // query still succeeds with a list of one.
         a.update_urls = std::vector<std::string>{"not a url", "https:443/c.json", "ftp://u.example/c.json",
                                                  "https://u3.new.example/c.json"};
       },
       [](Holders& h) { h.endpoints = std::vector<std::string>{"https://u3.new.example/c.json"}; }},
      {"no update_urls keeps the override", [](PatchAnswer& a) { a.update_urls.reset(); },
       [&](Holders& h) { h.endpoints = before.endpoints; }},
      {"update_urls that all fail keep the override",
       [](PatchAnswer& a) { a.update_urls = std::vector<std::string>{"::", ""}; },
       [&](Holders& h) { h.endpoints = before.endpoints; }},
      {"empty update_urls keep the override", [](PatchAnswer& a) { a.update_urls = std::vector<std::string>{}; },
       [&](Holders& h) { h.endpoints = before.endpoints; }},
  };
  for (const auto& c : cases) {
    // Without a reset each turn, a case that keeps a value would find the one written by the
    // previous case instead of before's.
    reset_holders();
    auto answer = full_answer();
    c.change(answer);
    s.patch.set_answer(answer);
    // Counted ahead of the query, because the event may arrive before the query returns.
    auto events = check_update_count();
    auto result = rt::block_on(fetch_patch_info());
    ASSERT_TRUE(result) << c.label << ": " << result.error();
    Holders want = all;
    c.expect(want);
    EXPECT_EQ(holders(), want) << c.label;
    // Polled, since the event may also come after the query returns. It is expected in every case,
    // even when the override is kept.
    EXPECT_TRUE(testing_support::eventually([&] { return check_update_count() == events + 1; })) << c.label;
  }
  // These two checks rely on the last case leaving func_switch as in full_answer(). The second
  // shows that names are matched with case.
  EXPECT_TRUE(has_func_switch("qrLogin"));
  EXPECT_FALSE(has_func_switch("qrlogin"));
}

TEST(PatchQuery, NullsReadAsAbsent) {
  auto& s = services();
  const auto before = reset_holders();
  // sdk_url and game_urls are empty rather than null because an answer without them is rejected;
  // empty, they keep the old addresses.
  s.patch.set_answer_text(
      R"({"sdk_url":"","game_urls":[],"update_urls":null,"cg_url":null,"func_switch":null,"report_url":null})");
  ASSERT_TRUE(rt::block_on(fetch_patch_info()));
  auto want = before;
  // The one holder that changes: an absent switch list clears the old switches, while the other
  // absent fields keep their values.
  want.switches = {};
  EXPECT_EQ(holders(), want);
}

TEST(PatchQuery, AnAnswerThatIsNotAPatchInfoChangesNothing) {
  auto& s = services();
  SharedShell::get();
  // Valid by itself, so the cases that append to it fail only because of what follows the first
  // object.
  const std::string good = full_answer().json();
  struct Case {
    const char* label;
    std::optional<std::string> text;   // the answer's text, or the scripted reply below
    Reply reply = Reply::normal();
  } cases[] = {
      {"a key twice", R"({"sdk_url":"https://a.example","sdk_url":"https://b.example","game_urls":["x"]})"},
      {"trailing data", good + R"( {"x":1})"},
      {"two values", good + good},
      {"no game_urls", R"({"sdk_url":"https://a.example","func_switch":["qrLogin"],"report_url":"r"})"},
      {"no sdk_url", R"({"game_urls":["http://g.example"]})"},
      {"null sdk_url", R"({"sdk_url":null,"game_urls":["http://g.example"]})"},
      {"a number for a text", R"({"sdk_url":1,"game_urls":["http://g.example"]})"},
      {"an empty body", ""},
      {"a 404 page", std::nullopt,
       Reply::status_code(404, "<html><head><title>404 Not Found</title></head><body>404</body></html>")},
      {"a 200 HTML page", std::nullopt, Reply::garbage()},
      {"a closed connection", std::nullopt, Reply::close()},
  };
  for (const auto& c : cases) {
    const auto before = reset_holders();
    // Scripted cases keep a valid answer behind the script, so a query that missed the scripted
    // reply would succeed and fail the check below.
    s.patch.set_answer_text(c.text.value_or(good));
    if (!c.text) s.patch.script({c.reply});
    auto events = check_update_count();
    auto result = rt::block_on(fetch_patch_info());
    EXPECT_FALSE(result) << c.label;
    EXPECT_EQ(holders(), before) << c.label;
    // An event that must not happen cannot be polled for, so a late one gets 20 ms to show up.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(check_update_count(), events) << c.label;
  }
  s.patch.set_answer(full_answer());
}

TEST(PatchQuery, NoAnswerWithinFifteenSecondsFails) {
  auto& s = services();
  const auto before = reset_holders();
  s.patch.script({Reply::hang()});
  // A steady clock, so a change of the system time cannot distort the measured wait.
  auto started = std::chrono::steady_clock::now();
  auto result = rt::block_on(fetch_patch_info());
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(result);
  // The bound sits a second under the nominal fifteen to allow slack. It also rules out a query
  // that fails at once for some other reason. The test really waits this long.
  EXPECT_GE(waited, 14s);
  EXPECT_EQ(holders(), before);
}

TEST(PatchQuery, ThePageCommandRejectsAFailureAndReportsIt) {
  auto& s = services();
  SharedShell::get();
  // Created before the first command, so the counts at the end cover both calls.
  LogCapture log;
  s.patch.script({Reply::status_code(404, "<html>404 Not Found</html>")});
  auto failed = shell::headless::invoke_wait(SharedShell::get().handle(), "query_launcher_patch");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.error(), "检查版本信息错误");
  EXPECT_EQ(log.matching("fail to check launcher path info ").size(), 1u) << log.all();
  // The upload is waited for separately, as it may finish after the command has already returned
  // its error.
  EXPECT_TRUE(s.reports.wait_for_upload_containing("fail to check launcher path info ", 20s));

  s.patch.set_answer(full_answer());
  auto ok = shell::headless::invoke_wait(SharedShell::get().handle(), "query_launcher_patch");
  ASSERT_TRUE(ok.ok) << ok.error();
  EXPECT_EQ(ok.value, nullptr);
  // Two, because the failed call logs this line as well as the successful one; the result line
  // below appears only for the success.
  EXPECT_EQ(log.matching("[launcher_lib::service][INFO] query_launcher_patch").size(), 2u);
  EXPECT_EQ(log.matching("[launcher_lib::service][INFO] patch result PatchInfo { sdk_url: \"https://account.new.example\"")
                .size(),
            1u)
      << log.all();
}
