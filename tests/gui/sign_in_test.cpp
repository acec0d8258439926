// Signing in on the launcher's own page in the real window, driven through
// WebDriver: the fake patch service names the fake account service, the
// player types an account and a password on the login panel, the launcher
// signs in there, and the page leaves the login panel for the signed-in strip.
// A page whose web process ended comes back holding what the core holds: the
// player, and the download that runs.
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include "tests/support/noise.hpp"

#include "account_service.hpp"
#include "codec.hpp"
#include "game_file_server.hpp"
#include "patch_service.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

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

// What the page shows of the player and of the download.
const char* kPageState = R"js(
  const shown = (id) => { const e = document.getElementById(id); return !!e && getComputedStyle(e).display !== 'none'; };
  const text = (id) => (document.getElementById(id) || {}).textContent || '';
  return {state: document.readyState, player: text('loginPlayerName'),
          strip: shown('downloadForm'), progress: text('downloadContent'), login: shown('loginForm')};
)js";

// The size text of the page ("12.06 MB") as bytes.
double page_bytes(const std::string& number, const std::string& unit) {
  double n = std::stod(number);
  for (const char* u : {"B", "KB", "MB", "GB"}) {
    if (unit == u) return n;
    n *= 1024;
  }
  return -1;
}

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

  // A fresh install of a 12 MiB game served at `throttle` bytes a second,
  // with the account service behind the patch service.
  struct SlowDownload {
    fakes::FakeAccountService service;
    fakes::FakeGameFileServer files;
    fakes::GameBuild build;
    fakes::FakePatchService patch;
  };
  void serve_slow_download(SlowDownload& d, std::size_t throttle) {
    d.build.version = "2.0.0";
    d.build.files = {{"brenthaven.exe", testing_support::noise(64 << 10, 1)},
                     {"data/big.pak", testing_support::noise(12 << 20, 2)}};
    d.build.include_version_file();
    d.files.publish(d.build);
    d.files.set_throttle(throttle);
    serve_accounts(d.patch, d.service);
    fakes::PatchAnswer answer = fakes::PatchAnswer::account_only(d.service.url());
    answer.game_urls = {d.files.base_url()};
    d.patch.set_answer(answer);
  }

  // Kills the web processes below the launcher (the page's, then the window
  // loads it again).
  void kill_web_processes() {
    const int launcher = folder_.script_pid();
    auto web = processes_below(launcher, "WebKitWebProces");
    ASSERT_FALSE(web.empty()) << "no web process below " << launcher;
    for (int p : web) ::kill(p, SIGKILL);
  }

  // With its session gone the driver no longer ends the launcher: it is ended
  // here, as the end of the session would have.
  void end_launcher() {
    const int launcher = folder_.script_pid();
    ::kill(launcher, SIGTERM);
    EXPECT_TRUE(eventually([&] {
      std::ifstream in("/proc/" + std::to_string(launcher) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = stat.rfind(')');
      return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
    }, 30s));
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

// The remembered account comes once, when the core has read it after its
// first patch query: with a patch service that answers at once, before the
// page listens. The page asks for it again when it starts, so after a token
// that the account service no longer takes the form still holds the account
// and, with the password saved, its digest.
TEST_F(SignInPage, TheRememberedAccountFillsTheFormAfterAnEarlyPatchAnswer) {
#ifndef ACCOUNT_LAUNCHER
  GTEST_SKIP() << "the launcher is not built";
#else
  fakes::FakeAccountService service;
  fakes::FakePatchService patch;
  serve_accounts(patch, service);
  folder_.write_settings(R"({"agree_user_protocol": "1", "savePwd": "1", "autoLogin": "1"})");
  const auto demo = fakes::FakeAccountService::demo_account();

  // A first run signs in with the password typed: the launcher remembers the
  // account, the password's digest and the token.
  auto* driver = start_session(ACCOUNT_LAUNCHER, {}, true);
  if (!driver) return;
  auto signed_in = sign_in_on_page(*driver, demo.account, demo.password);
  ASSERT_TRUE(signed_in) << signed_in.error() << "\n" << testing_support::read_file(folder_.log());
  const auto settings = folder_.dir() / "Cache" / "settings.json";
  ASSERT_TRUE(eventually([&] {
    auto text = testing_support::read_file(settings);
    return text.find("\"USER_INFO\"") != std::string::npos && text.find("\"user_token\"") != std::string::npos;
  }, 20s));
  driver_.reset();
  ASSERT_TRUE(eventually([&] { return folder_.script_exit_code().has_value(); }, 30s));

  // The second run: the token is refused.
  service.script("/UserV24/refresh", {fakes::AccountReply::raw(R"({"code":1001,"msg":"登录已过期","data":null})")});
  driver = start_session(ACCOUNT_LAUNCHER);
  if (!driver) return;
  const char* kForm = R"js(
    const shown = (id) => { const e = document.getElementById(id); return !!e && getComputedStyle(e).display !== 'none'; };
    return {state: document.readyState, login: shown('loginForm'), overlay: shown('login-overlay'),
            account: document.getElementById('accinput').value, password: document.getElementById('pwdinput').value};
  )js";
  Json form;
  const bool refused = eventually([&] {
    auto r = driver->execute(kForm);
    if (r) form = *r;
    return !service.requests("/UserV24/refresh").empty() && r && form["state"] == "complete" && form["login"] == true &&
           form["overlay"] == false && !form["account"].get<std::string>().empty();
  }, 40s);
  EXPECT_TRUE(refused) << form.dump() << "\n" << testing_support::read_file(folder_.log());
  EXPECT_EQ(form["account"], demo.account) << form.dump();
  EXPECT_EQ(form["password"], fakes::md5_hex_of(demo.password)) << form.dump();
  keep_screenshot(*driver, "remembered-account-after-early-patch.png");
#endif
}

// The web process that shows the page is killed while the player is signed in
// and a download runs: the window loads the page again, and the new page
// holds the player (asked of the core) and the download's state (its events).
TEST_F(SignInPage, ThePageComesBackWhenItsWebProcessEnds) {
#ifndef ACCOUNT_LAUNCHER
  GTEST_SKIP() << "the launcher is not built";
#else
  SlowDownload d;
  serve_slow_download(d, 512 << 10);

  auto* driver = start_session(ACCOUNT_LAUNCHER, {}, true);
  if (!driver) return;
  auto& wd = *driver;
  ASSERT_TRUE(page_when_loaded("return {state: document.readyState};"));
  const auto demo = fakes::FakeAccountService::demo_account();
  // Signed in as the login button does it (the panel makes way for the
  // download the fresh install offers), then the download asked for.
  auto login = wd.run_async("window.__LAUNCHER__.invoke('on_click_login', {account: '" + demo.account +
                            "', password: '" + demo.password + "', format: ''}).then(() => done(true))"
                            ".catch((e) => done(String(e)));");
  ASSERT_TRUE(login && *login == Json(true)) << (login ? login->dump() : login.error());
  auto update = wd.run_async("window.__LAUNCHER__.invoke('start_update_app', {game: ''}).then(() => done(true))"
                             ".catch((e) => done(String(e)));");
  ASSERT_TRUE(update && *update == Json(true)) << (update ? update->dump() : update.error());

  Json page;
  auto page_shows = [&](std::chrono::milliseconds limit) {
    return eventually([&] {
      auto r = wd.execute(kPageState);
      if (r) page = *r;
      return r && page["state"] == "complete" && page["player"].get<std::string>().find(demo.account) != std::string::npos &&
             page["strip"] == true && page["progress"].get<std::string>().starts_with("正在下载");
    }, limit, 200ms);
  };
  ASSERT_TRUE(page_shows(40s)) << page.dump() << "\n" << testing_support::read_file(folder_.log());

  ASSERT_NO_FATAL_FAILURE(kill_web_processes());

  // The driver's session ends with the web process of the page it drove, so
  // the new page is followed through its own log lines: once the download
  // ends, its progress tells the new page "无更新", which it says only with
  // the player signed in, and its sign-in step finds the player signed in
  // (a page that knew nothing of the player would sign in again).
  constexpr std::string_view kReloaded = "window \"main\" loads its page again (1 of 3)";
  std::string after;
  const bool rebuilt = eventually([&] {
    const auto log = testing_support::read_file(folder_.log());
    const auto at = log.find(kReloaded);
    if (at == std::string::npos) return false;
    after = log.substr(at);
    return after.find("[INFO] info: 无更新") != std::string::npos &&
           after.find("[INFO] info: 已经登录，跳过自动登录") != std::string::npos;
  }, 120s, 200ms);
  EXPECT_TRUE(rebuilt) << testing_support::read_file(folder_.log());
  EXPECT_EQ(after.find("开始自动登录"), std::string::npos) << "the new page signed in again:\n" << after;
  EXPECT_EQ(after.find("没有 token"), std::string::npos) << after;
  EXPECT_FALSE(folder_.script_exit_code().has_value()) << folder_.script_error_text();
  EXPECT_NE(testing_support::read_file(folder_.log()).find("the web process of window \"main\" ended (crashed)"),
            std::string::npos);

  end_launcher();
#endif
}

// The web process is killed while a slow download runs and nobody is signed
// in: the new page asks the core for the download and shows its strip with
// the core's figures at once (its log line says how long after its own start),
// where it showed the signed-out start screen before.
TEST_F(SignInPage, ANewPageShowsTheRunningDownloadAtOnce) {
#ifndef ACCOUNT_LAUNCHER
  GTEST_SKIP() << "the launcher is not built";
#else
  // About a hundred seconds in all: the run goes on long after the new page.
  SlowDownload d;
  serve_slow_download(d, 128 << 10);

  auto* driver = start_session(ACCOUNT_LAUNCHER, {}, true);
  if (!driver) return;
  auto& wd = *driver;
  ASSERT_TRUE(page_when_loaded("return {state: document.readyState};"));
  auto update = wd.run_async("window.__LAUNCHER__.invoke('start_update_app', {game: ''}).then(() => done(true))"
                             ".catch((e) => done(String(e)));");
  ASSERT_TRUE(update && *update == Json(true)) << (update ? update->dump() : update.error());
  // "(received/total)" of the strip's label.
  const std::regex figures(R"(\(([0-9.]+) (B|KB|MB|GB)/([0-9.]+) (B|KB|MB|GB)\))");
  Json page;
  std::smatch before;
  std::string old_label;
  ASSERT_TRUE(eventually([&] {
    auto r = wd.execute(kPageState);
    if (r) page = *r;
    if (!r || page["strip"] != true) return false;
    old_label = page["progress"].get<std::string>();
    return old_label.starts_with("正在下载") && std::regex_search(old_label, before, figures) &&
           page_bytes(before[1], before[2]) > 0;
  }, 60s, 200ms)) << page.dump() << "\n" << testing_support::read_file(folder_.log());
  const double old_received = page_bytes(before[1], before[2]);

  ASSERT_NO_FATAL_FAILURE(kill_web_processes());

  // The driver's session ends with the page it drove: the new page is
  // followed through its log line of the download it took over.
  constexpr std::string_view kReloaded = "window \"main\" loads its page again (1 of 3)";
  const std::regex restored(R"(info: 下载状态已恢复 \(页面载入后 ([0-9]+) ms\): (正在下载[^\n]*))");
  std::smatch line;
  std::string after;
  const bool shown = eventually([&] {
    const auto log = testing_support::read_file(folder_.log());
    const auto at = log.find(kReloaded);
    if (at == std::string::npos) return false;
    after = log.substr(at);
    return std::regex_search(after, line, restored);
  }, 90s, 100ms);
  const std::uint64_t sent = d.files.body_bytes_sent();
  ASSERT_TRUE(shown) << testing_support::read_file(folder_.log());
  const long ms = std::stol(line[1]);
  const std::string label = line[2];
  std::printf("the new page showed the download %ld ms after its start: %s\n", ms, label.c_str());
  EXPECT_LE(ms, 30000) << "generous: the target is one second";
  std::smatch now;
  ASSERT_TRUE(std::regex_search(label, now, figures)) << label;
  // The core's figures: the whole download's size, and what it had received
  // (no less than the old page showed, no more than the server had sent).
  double total = 0;
  for (const auto& f : d.build.files) total += double(f.content.size());
  const double rounding = 0.005 * 1048576;   // two decimals of MB
  EXPECT_NEAR(page_bytes(now[3], now[4]), total, rounding) << label;
  const double received = page_bytes(now[1], now[2]);
  EXPECT_GE(received + rounding, old_received) << label << " after " << old_label;
  EXPECT_LE(received - rounding, double(sent)) << label;
  EXPECT_FALSE(folder_.script_exit_code().has_value()) << folder_.script_error_text();

  end_launcher();
#endif
}
