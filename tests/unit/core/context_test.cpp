// The signed-in user, pending launches, running games and the events that go
// with them, against the process's context and settings cache and a headless shell.
#include "app/cache.hpp"
#include "app/context.hpp"
#include "app/launcher/game_state.hpp"
#include "app/launcher/launch.hpp"
#include "app/launcher/pending.hpp"
#include "app/launcher/running.hpp"
#include "app/login/events.hpp"
#include "app/login/storage.hpp"
#include "base/working_dir.hpp"
#include "support/headless_harness.hpp"
#include "support/log_capture.hpp"
#include "support/shared_shell.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

using namespace launcher;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::SharedShell;
using testing_support::TempFolder;
using testing_support::working_folder;
namespace hl = shell::headless;

namespace {

// The context and the settings cache live below the working directory, read
// once: this program runs in a fresh folder of its own.
const bool kInWorkingFolder = (working_folder(), true);

// One headless application for the tests that need a shell, started by the
// first of them; the earlier tests run before any application handle exists.
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell);

UserLoginData user(std::string account, std::string token) {
  UserLoginData u;
  u.account = std::move(account);
  u.token = std::move(token);
  return u;
}

LaunchGame game(std::uint32_t pid, std::string name) {
  LaunchGame g;
  g.pid = pid;
  g.name = std::move(name);
  return g;
}

}  // namespace

TEST(BeforeTheShell, EventsNeedAnApplicationHandle) {
  ASSERT_FALSE(get_app_handle());
  LogCapture log;
  emit_game_state(GameUpdateState{1, 5, "brenthaven", get_launch_state()});
  emit_qr_status(QrDataStatus{});
  emit_login_user();
  push_user_data();
  auto lines = log.matching("[launcher_lib::login]");   // the report of the error logs on its own
  ASSERT_EQ(lines.size(), 2u) << log.all();
  EXPECT_NE(lines[0].find("[launcher_lib::login][WARN] App handle is not available, cannot update user data"),
            std::string::npos);
  EXPECT_NE(lines[1].find("[launcher_lib::login][ERROR] App handle is not available, cannot update user data at "
                          "app\\login\\events.cpp :"),
            std::string::npos);
}

TEST(BeforeTheShell, APendingLaunchIsDroppedWithoutAnApplicationHandle) {
  LogCapture log;
  set_pending_launch_uris({"game_id=1"});
  set_pending_launch_uris({"game_id=7", "x=1"});  // a later list replaces the earlier one
  store_user_info(user("player01", "tok"));
  EXPECT_TRUE(take_pending_launch_uris().empty());
  EXPECT_EQ(get_logged_in_user(), user("player01", "tok"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(log.matching("处理待启动").empty());
}

TEST(SignedInUser, TheTokenIsStoredProtected) {
  store_user_info(user("player01", "token-ABC-123"));
  EXPECT_EQ(get_logged_in_user()->token, "token-ABC-123");
  EXPECT_EQ(cache_get_decrypted("USER_INFO"), "token-ABC-123");
  EXPECT_NE(cache_get("USER_INFO"), "token-ABC-123");
  EXPECT_EQ(read_file(settings_cache_path()).find("token-ABC-123"), std::string::npos);
}

TEST(SignedInUser, AWaitingLaunchStartsAfterSignIn) {
  SharedShell::get();
  LogCapture log;
  set_pending_launch_uris({"game_id=7", "x=1"});
  store_user_info(user("player01", "tok"));
  EXPECT_TRUE(take_pending_launch_uris().empty());
  // This folder holds no game: the launch fails and says so.
  EXPECT_TRUE(log.wait_for("[launcher_lib::context][ERROR] 处理待启动的 URI 参数失败: 应用文件不存在", 3s))
      << log.all();

  LogCapture quiet;
  store_user_info(user("player01", "tok"));  // nothing pending: no task
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(quiet.matching("处理待启动").empty());
}

TEST(SignedInUser, TheDefaultGameLaunchNeedsTheGameFile) {
  auto main = SharedShell::get().handle().get_window("main");
  ASSERT_TRUE(main);
  auto result = rt::block_on(launch_default_game(*main, {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "应用文件不存在");
}

TEST(PendingLaunch, WhatTheEntriesAskFor) {
  using S = std::vector<std::string>;
  struct Case {
    S entries;
    PendingLaunch plan;
  } cases[] = {
      {{"game_id=7", "game_id=12"}, {12, {}}},
      {{"game_id=abc", "x=1"}, {std::nullopt, {"game_id=abc", "x=1"}}},
      {{"game_id=7", "x=1"}, {7, {"x=1"}}},
      {{"x=1", "game_id=7", "y=2"}, {7, {"x=1", "y=2"}}},
      {{"game_id=-3"}, {std::nullopt, {"game_id=-3"}}},
      {{"game_id= 3", "game_id=+3"}, {3, {}}},
      {{"game_id=4294967295"}, {4294967295u, {}}},
      {{"game_id=4294967296", "game_id=2"}, {2, {}}},
      {{"game_id="}, {std::nullopt, {"game_id="}}},
      {{}, {std::nullopt, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_pending_launch(c.entries), c.plan) << testing::PrintToString(c.entries);
}

TEST(RememberedUser, LoadedFromTheSettingsCache) {
  struct Case {
    const char* label;
    std::optional<std::string> name, token;
    std::optional<UserData> remembered;
    std::string line;
  } cases[] = {
      {"name and token", "player01", "5f4dcc3b5aa765d61d8327deb882cf99",
       UserData{"player01", "5f4dcc3b5aa765d61d8327deb882cf99", "m"}, "已加载用户数据: pla****er01"},
      {"name without token", "13812345678", std::nullopt, UserData{"13812345678", "", "m"},
       "已加载用户数据: 138****5678"},
      {"short name", "abc", std::nullopt, UserData{"abc", "", "m"}, "已加载用户数据: ***"},
      {"nothing remembered", std::nullopt, std::nullopt, std::nullopt, "未找到用户数据"},
  };
  for (const auto& c : cases) {
    cache_remove("user_name");
    cache_remove("user_token");
    if (c.name) {
      ASSERT_TRUE(cache_set("user_name", *c.name));
    }
    if (c.token) {
      ASSERT_TRUE(cache_set_encrypted("user_token", *c.token));
    }
    store_user_info(user("someone", "tok"));
    LogCapture log;
    load_remembered_user();
    EXPECT_EQ(get_remembered_user(), c.remembered) << c.label;
    // A sign-in that finished before the remembered one was loaded stays.
    EXPECT_EQ(get_logged_in_user(), user("someone", "tok")) << c.label;
    // Reports of errors logged by earlier tests may still log their own end.
    auto lines = log.matching("[launcher_lib::context]");
    ASSERT_EQ(lines.size(), 3u) << c.label << "\n" << log.all();
    EXPECT_NE(lines[0].find("[launcher_lib::context][INFO] 初始化应用上下文"), std::string::npos);
    EXPECT_NE(lines[1].find("[INFO] 当前工作目录: " + working_dir()), std::string::npos);
    EXPECT_NE(lines[2].find(c.line), std::string::npos) << c.label << ": " << lines[2];
    if (c.token) {
      EXPECT_EQ(log.all().find(*c.token), std::string::npos) << c.label;
    }
    if (c.name && c.name->size() > 7) {
      EXPECT_EQ(log.all().find(*c.name), std::string::npos) << c.label;
    }
  }
}

TEST(RunningGames, StopSignalsEveryGameAndEmptiesTheTable) {
  LaunchState state;
  auto watched = game(10, "brenthaven");
  auto receiver = watched.stop.subscribe();
  state.games->write()->emplace(10, watched);
  state.games->write()->emplace(11, game(11, "brenthaven"));  // its watcher has already gone
  LaunchState copy = state;
  EXPECT_EQ(running_game_count(copy), 2u);
  EXPECT_EQ(stop_running_games(state), 2u);
  EXPECT_EQ(running_game_count(copy), 0u);
  auto message = receiver.try_recv();
  ASSERT_TRUE(message);
  ASSERT_EQ(message->index(), 0u);
  EXPECT_TRUE(std::get<0>(*message));
  EXPECT_EQ(stop_running_games(state), 0u);
}

TEST(RunningGames, CloseGameTellsThePageOnlyWhenItStoppedGames) {
  auto& rec = SharedShell::recorder();
  auto mark = rec.mark();
  EXPECT_EQ(rt::block_on(close_game()), std::string());
  std::this_thread::sleep_for(50ms);
  for (const auto& e : rec.events("update_game_state")) EXPECT_LT(e.seq, mark);

  auto state = get_launch_state();
  state.games->write()->emplace(4321, game(4321, "brenthaven"));
  mark = rec.mark();
  EXPECT_EQ(rt::block_on(close_game()), std::string());
  auto event = rec.wait_for_event("update_game_state", 3s, mark);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, R"({"state":2,"pid":0,"name":"","launch_state":{"launch_mode":1,"games":[]}})");
  EXPECT_EQ(running_game_count(get_launch_state()), 0u);
}

TEST(GameState, TextListsTheRunningGames) {
  LaunchState state;
  state.games->write()->emplace(4321, game(4321, "brenthaven"));
  EXPECT_EQ(game_state_text(GameUpdateState{1, 4321, "brenthaven", state}),
            R"({"state":1,"pid":4321,"name":"brenthaven","launch_state":{"launch_mode":1,)"
            R"("games":[{"pid":4321,"name":"brenthaven"}]}})");
  EXPECT_EQ(game_state_text(GameUpdateState{2, 1, "\xff", state}), "");
}

TEST(LoginEvents, ObjectsAndTextsReachThePage) {
  auto& running = SharedShell::get();
  auto& rec = SharedShell::recorder();

  clear_user_state();
  auto mark = rec.mark();
  emit_login_user();  // nothing remembered: nothing sent
  set_remembered_user(UserData{"player01", "digest", "m"});
  emit_login_user();
  auto login = rec.wait_for_event("update_login_user", 3s, mark);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->payload.dump(), R"({"format":"m","user_name":"player01","user_token":"digest"})");
  EXPECT_EQ(rec.events("update_login_user").back().seq, login->seq);

  store_user_info(user("player01", "tok"));
  mark = rec.mark();
  push_user_data();
  auto data = rec.wait_for_event("update_user_data", 3s, mark);
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->payload.is_object());
  EXPECT_EQ(data->payload["account"], "player01");
  EXPECT_EQ(data->payload.size(), 15u);

  mark = rec.mark();
  emit_qr_status(QrDataStatus{1, std::nullopt});
  auto qr = rec.wait_for_event("on_qr_status_changed", 3s, mark);
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->payload, R"({"status":1,"user_info":null})");

  LogCapture log;
  running.backend().fail_request("main", "post_script", "page gone");
  push_user_data();
  emit_qr_status(QrDataStatus{});
  emit_login_user();
  emit_game_state(GameUpdateState{1, 1, "brenthaven", get_launch_state()});
  running.backend().clear_failures();
  for (const char* text : {"[launcher_lib::login][ERROR] Failed to emit update_user_data event page gone at ",
                           "[launcher_lib::login][ERROR] Failed to emit on_qr_status_changed event page gone at ",
                           "[launcher_lib::login][ERROR] Failed to emit update_login_user event page gone at ",
                           "[launcher_lib::app_handler][ERROR] fail to send on_game_exit event page gone at "}) {
    EXPECT_EQ(log.matching(text).size(), 1u) << text << "\n" << log.all();
  }
}
