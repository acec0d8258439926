// The main task from start to its periodic update steps, against the fake
// patch service and the fake game file server, with the page's commands
// through the router. The main task never ends, so this program holds one
// test and ends the process itself at its end.
#include "prelude.hpp"

#include "app/cache.hpp"
#include "app/config.hpp"
#include "app/context.hpp"
#include "app/feature_switches.hpp"
#include "app/program/main_task.hpp"
#include "app/program/router.hpp"
#include "app/program/start_options.hpp"
#include "app/updater/list_file.hpp"
#include "app/updater/state.hpp"

#include "game_file_server.hpp"
#include "patch_service.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace hl = shell::headless;
using testing_support::write_file;

namespace {

const bool kInWorkingFolder = (testing_support::working_folder(), true);
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(invoke_handler));

hl::Reply call(const std::string& command, shell::Json args = shell::Json::object()) {
  return hl::invoke_wait(SharedShell::get().handle(), command, std::move(args));
}

// The position of the first event of that name among all events, or npos.
std::size_t first_index(const std::vector<shell::headless::RecordedEvent>& events, const std::string& name) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].event == name) return i;
  }
  return std::string::npos;
}

}  // namespace

TEST(MainTask, FromStartToThePeriodicSteps) {
  fakes::FakeGameFileServer files;
  fakes::GameBuild game;
  game.version = "2.0.0";
  game.files = {{"brenthaven.exe", "exe"}, {"data/a.pak", "aaaa"}};
  game.include_version_file();
  files.publish(game);
  fakes::FakePatchService patch;
  fakes::PatchAnswer answer;
  answer.sdk_url = "http://127.0.0.1:9";
  answer.game_urls = {files.base_url()};
  answer.func_switch = std::vector<std::string>{"qrLogin"};
  patch.set_answer(answer);
  apply_start_options(testing_support::start_options());
  apply_command_line({"launcher", "start_mode=test", "patch_url=" + patch.url()});

  // The game is installed; the player signed in before, and signs in again
  // before the main task loads the remembered sign-in.
  auto game_dir = fs::path(snapshot_app_context().games_dir) / snapshot_app_context().default_game_name;
  for (const auto& f : game.files) write_file(game_dir / f.origin_name, f.content);
  ASSERT_TRUE(cache_set("user_name", "player01"));
  ASSERT_TRUE(cache_set_encrypted("user_token", "5f4dcc3b5aa765d61d8327deb882cf99"));
  set_logged_in_user(UserLoginData{.account = "early", .token = "t"});

  LogCapture log;
  MainTaskPeriods periods;
  periods.patch = 1500ms;
  periods.update = 1000ms;
  rt::spawn(run_main_task(periods));

  // Without the application handle it waits, and is not ready.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(patch.request_count(), 0u);
  EXPECT_FALSE(is_app_ready());

  auto& recorder = SharedShell::recorder();
  SharedShell::get();
  auto ready = recorder.wait_for_event("send_app_ready", 20s);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(is_app_ready());
  EXPECT_EQ(call("is_app_ready").value, true);
  EXPECT_EQ(ready->payload, nullptr);
  EXPECT_EQ(patch.request_count(), 1u);
  EXPECT_TRUE(has_func_switch("qrLogin"));
  EXPECT_EQ(get_game_base_url(), files.base_url());
  EXPECT_EQ(get_logged_in_user()->account, "early") << "a sign-in that finished before stays";

  auto events = recorder.events();
  auto patched = first_index(events, "check_update");
  auto signed_in = first_index(events, "update_user_data");
  auto remembered = first_index(events, "update_login_user");
  auto ready_at = first_index(events, "send_app_ready");
  ASSERT_NE(patched, std::string::npos);
  ASSERT_NE(signed_in, std::string::npos);
  ASSERT_NE(remembered, std::string::npos);
  EXPECT_LT(patched, signed_in);
  EXPECT_LT(signed_in, remembered);
  EXPECT_LT(remembered, ready_at);
  EXPECT_EQ(events[signed_in].payload["account"], "early");
  EXPECT_EQ(events[remembered].payload,
            (shell::Json{{"format", "m"}, {"user_name", "player01"}, {"user_token", "5f4dcc3b5aa765d61d8327deb882cf99"}}));
  EXPECT_EQ(recorder.events("send_app_ready").size(), 1u);
  EXPECT_EQ(log.matching("客户端更新器初始化完成").size(), 1u);

  // Until the page says it is set up, nothing is checked, and a download
  // request finds no main task listening.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(files.request_count("version.txt"), 0u);
  EXPECT_TRUE(recorder.events("on_game_update_info").empty());

  // The page is set up: the first check. The game folder has no local list and
  // the same version, so nothing is to do and the list is not fetched.
  auto mark = recorder.mark();
  ASSERT_TRUE(call("set_app_state", {{"state", 1}}).ok);
  auto first = recorder.wait_for_event("on_game_update_info", 20s, mark);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload,
            R"({"total_size":0,"update_state":0,"game":"brenthaven","version":{"main":2,"sub":0,"res_version":0},"state":0})");
  EXPECT_EQ(files.request_count("list.z"), 0u);

  // With nothing pending, each period checks again; the patch task asks again too.
  EXPECT_TRUE(eventually([&] { return files.request_count("version.txt") >= 3; }, 20s));
  EXPECT_TRUE(eventually([&] { return patch.request_count() >= 3; }, 20s));
  EXPECT_EQ(recorder.events("send_app_ready").size(), 1u);

  // A new version: the next periodic check finds the changed file.
  auto next = game;
  next.version = "2.0.1";
  next.files[1].content = "bbbbb";
  next.include_version_file();
  files.publish(next);
  EXPECT_TRUE(eventually([] { return UPDATE_INFO.lock()->update_state == 2; }, 20s));
  EXPECT_EQ(UPDATE_INFO.lock()->total_size, 5u + 5u);

  // The periodic step does not download unasked; each download request causes
  // one more step at once.
  EXPECT_TRUE(log.matching("收到立即更新").empty());
  ASSERT_TRUE(call("start_update_app", {{"game", ""}}).ok);
  ASSERT_TRUE(call("start_update_app", {{"game", ""}}).ok);
  EXPECT_TRUE(eventually([&] { return log.matching("收到立即更新").size() == 2; }, 20s)) << log.all();
  EXPECT_TRUE(log.matching("启动器还未初始化").empty());
  // The step downloads the changed file and clears the request.
  EXPECT_TRUE(eventually(
      [] {
        auto info = UPDATE_INFO.lock();
        return info->update_state == 0 && !info->update_requested;
      },
      20s));
  EXPECT_EQ(testing_support::read_file(game_dir / "data/a.pak"), "bbbbb");

  // The main task never ends: the program ends here, as the launcher does,
  // without running static destructors under it.
  std::fflush(stdout);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}
