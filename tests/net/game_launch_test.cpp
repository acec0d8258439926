// The game launch with the fake game and the headless shell: the launch
// command's refusals and its start, the game's one argument, the watcher's
// events and the window after the game, one launch at a time, and the stop and
// restart commands.
#include "prelude.hpp"

#include "app/cache.hpp"
#include "app/context.hpp"
#include "app/launcher/launch.hpp"
#include "app/launcher/running.hpp"
#include "app/program/router.hpp"
#include "app/program/start_options.hpp"
#include "app/program/window_events.hpp"

#include "support/fake_game.hpp"
#include "support/game_launch.hpp"
#include "support/report_service_for_tests.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <future>

namespace hl = shell::headless;
using shell::Json;
using testing_support::FakeGame;
using testing_support::game_states;
using testing_support::started_pid;

namespace {

// Initialisers within one source file run from top to bottom before main, so the folder is
// prepared before the shell environment below is registered. The constant exists to make that call
// happen.
const bool kPrepared = testing_support::prepare_launch_folder();

// GoogleTest takes ownership of the environment and deletes it, so the pointer must not be freed
// here.
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(invoke_handler));

using testing_support::report_service;

// Uploads can arrive after the command has answered, so this polls for up to 15 s. The message may
// stand anywhere in an upload's content.
bool reported(const std::string& message) {
  return eventually(
      [&] {
        for (auto& u : report_service().uploads())
          if (u.content.find(message) != std::string::npos) return true;
        return false;
      },
      15s, 20ms);
}

hl::Recorder& recorder() { return SharedShell::recorder(); }
hl::Reply call(const std::string& command) { return hl::invoke_wait(SharedShell::get().handle(), command); }

// Requests and events share one numbering, so since can be a mark taken by a test or the seq of a
// recorded event.
bool requested(std::size_t since, const std::string& name) {
  return testing_support::window_requested(recorder(), since, name);
}

// The expected argument byte for byte: key order counts, and so does the type, as is_cert is the
// string "1" while is_adult is the number 1. The pid is the launcher's, not the game's. ext_args
// is pasted in unescaped and must already be JSON.
std::string launch_record_text(std::uint32_t pid, const std::string& ext_args = "[]") {
  return R"({"login_data":{"account":"player01","alias":"Ālias \"q\"","is_cert":"1","type":"2",)"
         R"("mobile":"13800001234","bind_phone":"138****1234","birth_date":"2000-01-02","is_adult":1,)"
         R"("online_time":30,"token":"tok-SECRET-1","age":24,"left_play_time":-1,"new_game_user":0,)"
         R"("new_game_user_regtime":1700000000,"is_bind_mobile":1},"ext_args":)" +
         ext_args + R"(,"os":"windows","platform":"qv","pid":)" + std::to_string(pid) +
         R"(,"channel_id":"cfm42113769"})";
}

// The exact payload of an update_game_state event. State 1 is a game entered in the table, 2 one
// that has ended or been stopped. The games argument is a finished JSON array showing the table at
// the time of the event.
std::string state_text(int state, std::uint32_t pid, const std::string& name, const std::string& games) {
  return R"({"state":)" + std::to_string(state) + R"(,"pid":)" + std::to_string(pid) + R"(,"name":")" + name +
         R"(","launch_state":{"launch_mode":1,"games":)" + games + "}}";
}

class GameLaunch : public ::testing::Test {
 protected:
  // The mark is taken last, so whatever the sign-in and the setup cause lies before it and does
  // not count for the test. Minimising is switched off; the tests that need it switch it on again.
  void SetUp() override {
    SharedShell::get();
    report_service();
    FakeGame::install();
    FakeGame::clear_records();
    ASSERT_TRUE(cache_set("LaunchMinimized", "0"));
    testing_support::sign_in();
    mark_ = recorder().mark();
  }
  // The games are stopped first, while the user is still signed in. The file mode is restored
  // because a test that fails halfway may leave the executable without its execute bit, and the
  // next test's launch would then be refused.
  void TearDown() override {
    EXPECT_TRUE(testing_support::stop_games_and_wait());
    testing_support::sign_out();
    ::chmod(FakeGame::executable().c_str(), 0755);
  }
  std::size_t mark_ = 0;
};

}  // namespace

TEST_F(GameLaunch, RefusalsStartNothing) {
  // The double slash belongs to the path as the launcher builds it, and the log line and the
  // report must show it unchanged.
  const std::string path = fs::current_path().string() + "/Games//brenthaven/brenthaven.exe";
  // Each row spoils one condition of an otherwise good launch. Removing all execute bits works for
  // root too, since Linux refuses to execute a file that has none.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
    std::string log_line;   // empty: the launcher logs nothing at error level
  } cases[] = {
      {"nobody signed in", [] { testing_support::sign_out(); }, "未登录或注册,无法启动应用",
       "[launcher_lib::launcher][ERROR] 未登录或注册,无法启动应用 at app\\launcher\\launch.cpp :"},
      {"a game in the table",
       [] { testing_support::enter_entry_without_a_game(); },
       "当前游戏已启动", ""},
      {"the executable missing", [] { fs::rename(FakeGame::executable(), FakeGame::folder() / "away"); },
       "应用文件不存在", "[launcher_lib::launcher][ERROR] 应用文件不存在: " + path + " at app\\launcher\\launch.cpp :"},
      {"the executable not executable", [] { ::chmod(FakeGame::executable().c_str(), 0644); }, "游戏启动失败",
       "[launcher_lib::launcher][ERROR] 应用启动失败: Permission denied (os error 13) at app\\launcher\\launch.cpp :"},
      {"a launch record that is not UTF-8",
       [] {
         // The byte 0xff cannot occur in UTF-8, so the record cannot be written as JSON. The page
         // gets only the general failure text, while the log names the cause.
         auto user = testing_support::player();
         user.alias = "Tessa \xff";
         testing_support::sign_in(user);
       },
       "游戏启动失败",
       "[launcher_lib::launcher][ERROR] 启动参数无法写成JSON: 登录数据或附加参数含有非UTF-8文本 at app\\launcher\\launch.cpp :"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // Signing in comes before arrange: it repairs what the previous row did to the user, and in
    // the other order it would undo this row's own sign-out or bad alias.
    testing_support::sign_in();
    c.arrange();
    auto reply = call("launch_app");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error(), c.error);
    if (c.log_line.empty()) {
      EXPECT_TRUE(log.matching("[ERROR]").empty()) << log.all();
    } else {
      EXPECT_EQ(log.matching(c.log_line).size(), 1u) << log.all();
    }
    // Undoes every kind of arrangement, whichever row ran. The loop uses only EXPECT checks, so a
    // failing row still gets here and the next one starts with an intact game.
    get_launch_state().games->write()->clear();
    if (fs::exists(FakeGame::folder() / "away")) fs::rename(FakeGame::folder() / "away", FakeGame::executable());
    ::chmod(FakeGame::executable().c_str(), 0755);
  }
  // A start that must not happen cannot be waited for, so a stray game gets a moment to leave its
  // record.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(FakeGame::starts().empty());
  EXPECT_TRUE(game_states(recorder(), mark_).empty());
  // Every window request on record must be older than the mark: a refused launch neither hides nor
  // shows the window.
  for (const auto& r : recorder().requests()) EXPECT_LT(r.seq, mark_) << r.name;
  // The four refusals that log an error must also reach the report service, with the same text but
  // without the log's prefix and source position.
  EXPECT_TRUE(reported("未登录或注册,无法启动应用"));
  EXPECT_TRUE(reported("应用文件不存在: " + path));
  EXPECT_TRUE(reported("应用启动失败: Permission denied (os error 13)"));
  EXPECT_TRUE(reported("启动参数无法写成JSON: 登录数据或附加参数含有非UTF-8文本"));
}

TEST_F(GameLaunch, StartsTheGameWithTheLaunchRecordAndFollowsItToItsEnd) {
  LogCapture log;
  // The game lives 1.5 s and then ends by itself. An exit code other than 0 proves that the logged
  // code is the game's own.
  FakeGame::configure({{"exit_after_ms", 1500}, {"exit_code", 3}});
  ASSERT_TRUE(cache_set("LaunchMinimized", "1"));
  // Read before the launch, because the restart server starts once per process and an earlier test
  // may already have started it.
  const bool server_before = RESTART_SERVER_STARTED.load();

  auto reply = call("launch_app");
  ASSERT_TRUE(reply.ok) << reply.error();
  EXPECT_EQ(reply.value, "launch success");

  const int pid = started_pid();
  ASSERT_GT(pid, 0);
  auto start = FakeGame::starts().at(0);
  const std::string path = fs::current_path().string() + "/Games//brenthaven/brenthaven.exe";
  // Exactly two elements, the path and the record. The launcher runs inside the test process, so
  // the record's pid is getpid().
  EXPECT_EQ(start["argv"], Json::array({path, launch_record_text(::getpid())}));
  EXPECT_EQ(start["cwd"], fs::current_path().string());   // the launcher's folder, not the game's

  // Entered, then ended by itself: two events, and the window comes back.
  ASSERT_TRUE(eventually([&] { return game_states(recorder(), mark_).size() >= 2; }, 15s)) << log.all();
  auto states = game_states(recorder(), mark_);
  ASSERT_EQ(states.size(), 2u);
  const auto upid = static_cast<std::uint32_t>(pid);
  // The first event still lists the game and the second shows an empty table: the entry is taken
  // out before the end is announced.
  const std::string entry = R"([{"pid":)" + std::to_string(pid) + R"(,"name":"brenthaven"}])";
  EXPECT_EQ(states[0].dump(), state_text(1, upid, "brenthaven", entry));
  EXPECT_EQ(states[1].dump(), state_text(2, upid, "brenthaven", "[]"));
  EXPECT_TRUE(requested(mark_, "minimize"));
  // The end event's seq is the starting point, so a show or focus request from before the game
  // ended cannot satisfy the check.
  const auto ended_at = recorder().events("update_game_state").back().seq;
  EXPECT_TRUE(eventually([&] { return requested(ended_at, "show") && requested(ended_at, "set_focus"); }));
  EXPECT_TRUE(eventually([&] { return !SharedShell::get().backend().window_state("main")->minimized; }));

  // The masked form keeps three characters at the front and two at the end: player01 becomes
  // pla***01.
  EXPECT_EQ(log.matching("[launcher_lib::launcher][INFO] 当前登录用户: pla***01").size(), 1u) << log.all();
  EXPECT_EQ(log.matching("[launcher_lib::launcher][INFO] 应用启动成功, pid: " + std::to_string(pid)).size(), 1u);
  EXPECT_EQ(log.matching("[launcher_lib::launcher][INFO] 启动的进程退出状态 exit code 3").size(), 1u) << log.all();
  EXPECT_EQ(log.all().find("tok-SECRET-1"), std::string::npos) << "the token is never logged";
  EXPECT_EQ(log.all().find("player01"), std::string::npos) << "the account is logged masked";

  // The restart pipe's server starts with the first launch of the process only.
  EXPECT_TRUE(RESTART_SERVER_STARTED.load());
  auto second = call("launch_app");
  ASSERT_TRUE(second.ok) << second.error();
  // The index counts starts since the records were cleared, so 1 is the second game.
  ASSERT_GT(started_pid(1), 0);
  // Covers both launches at once. With no server before, the first launch logs the line and the
  // second must not, which makes one; with a server already running it stays at none.
  EXPECT_EQ(log.matching("启动命名管道服务器: ").size(), server_before ? 0u : 1u);
  if (!server_before) {
    EXPECT_EQ(log.matching("[INFO] 启动命名管道服务器: game_launcher_restart").size(), 1u);
  }
}

TEST_F(GameLaunch, AGameThatDiesAtOnceIsFollowedAsWell) {
  // With no delay the process can be gone before its watcher looks at it. Both events must still
  // come, entered before ended.
  FakeGame::configure({{"exit_after_ms", 0}, {"exit_code", 1}});
  ASSERT_EQ(call("launch_app").value, "launch success");
  ASSERT_TRUE(eventually([&] { return game_states(recorder(), mark_).size() >= 2; }));
  auto states = game_states(recorder(), mark_);
  EXPECT_EQ(states[0]["state"], 1);
  EXPECT_EQ(states[1]["state"], 2);
  EXPECT_EQ(states[1]["launch_state"]["games"].dump(), "[]");
  const auto ended_at = recorder().events("update_game_state").back().seq;
  EXPECT_TRUE(eventually([&] { return requested(ended_at, "show") && requested(ended_at, "set_focus"); }));
  EXPECT_EQ(call("launch_app").value, "launch success") << "the table is free again";
}

// Repeated three times because the outcome depends on thread timing, and one round could pass by
// luck.
TEST_F(GameLaunch, OneLaunchAtATime) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    FakeGame::clear_records();
    auto app = SharedShell::get().handle();
    // Neither call is waited for before the other is sent, so the two launches compete.
    auto a = hl::invoke(app, "launch_app");
    auto b = hl::invoke(app, "launch_app");
    auto ra = a.get();
    auto rb = b.get();
    std::vector<std::string> answers{ra.ok ? ra.value.get<std::string>() : ra.error(),
                                     rb.ok ? rb.value.get<std::string>() : rb.error()};
    // Either call may win. Sorting gives a fixed order: "launch success" comes first, as its ASCII
    // letters compare lower than the bytes of the Chinese text.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"launch success", "当前游戏已启动"}));
    ASSERT_GT(started_pid(), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(FakeGame::starts().size(), 1u);
    EXPECT_EQ(running_game_count(get_launch_state()), 1u);
    // The next round needs an empty table, or both of its launches would be refused.
    ASSERT_TRUE(testing_support::stop_games_and_wait());
  }
}

TEST_F(GameLaunch, KillGameIfExistStopsTheGameAndTellsThePageTwice) {
  // With no game the command still succeeds with an empty string, and it sends no event.
  auto none = call("kill_game_if_exist");
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.value, "");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(game_states(recorder(), mark_).empty());

  ASSERT_EQ(call("launch_app").value, "launch success");
  const int pid = started_pid();
  // The entered event is awaited before the stop, which fixes the positions of the two events that
  // follow.
  ASSERT_TRUE(eventually([&] { return game_states(recorder(), mark_).size() == 1; }));
  auto killed = call("kill_game_if_exist");
  ASSERT_TRUE(killed.ok);
  EXPECT_EQ(killed.value, "");
  ASSERT_TRUE(eventually([&] { return game_states(recorder(), mark_).size() >= 3; }));
  auto states = game_states(recorder(), mark_);
  ASSERT_EQ(states.size(), 3u);
  // The command's own event names no game, pid 0 and an empty name, with the table already empty.
  // The watcher's event follows with the real pid once the process has ended.
  EXPECT_EQ(states[1].dump(), state_text(2, 0, "", "[]"));
  EXPECT_EQ(states[2].dump(), state_text(2, static_cast<std::uint32_t>(pid), "brenthaven", "[]"));
  EXPECT_TRUE(eventually([&] { return testing_support::process_gone(pid); }));
}

TEST_F(GameLaunch, TheWatcherWaitsOnAFalseStopAndTheWindowWaitsForTheLastGame) {
  ASSERT_EQ(call("launch_app").value, "launch success");
  const int pid = started_pid();
  // The entry must exist before at() below asks for this pid.
  ASSERT_TRUE(eventually([&] { return running_game_count(get_launch_state()) == 1; }));
  // false asks nothing: the game goes on.
  get_launch_state().games->read()->at(static_cast<std::uint32_t>(pid)).stop.send(false);
  // Time for a wrong stop to show: the process must live on and no second event may appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(testing_support::process_gone(pid));
  EXPECT_EQ(game_states(recorder(), mark_).size(), 1u);

  // Another game still in the table: the ended game's watcher leaves the
  // window where it is.
  testing_support::enter_entry_without_a_game();
  // A new mark after the extra entry is in, so only what the real stop causes is looked at.
  const auto before = recorder().mark();
  get_launch_state().games->read()->at(static_cast<std::uint32_t>(pid)).stop.send(true);
  ASSERT_TRUE(eventually([&] { return testing_support::process_gone(pid); }));
  ASSERT_TRUE(eventually([&] { return game_states(recorder(), before).size() == 1; }));
  // Only the extra entry is left. Its pid 4000000000 belongs to no game started here.
  EXPECT_EQ(game_states(recorder(), before)[0]["launch_state"]["games"].dump(),
            R"([{"pid":4000000000,"name":"brenthaven"}])");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(requested(before, "show"));
  EXPECT_FALSE(requested(before, "set_focus"));
  // No game stands behind this entry whose end would take it out, so the test removes it before
  // TearDown stops the games.
  get_launch_state().games->write()->clear();
}

TEST_F(GameLaunch, RestartGame) {
  // Nobody signed in: refused, the running game left alone.
  ASSERT_EQ(call("launch_app").value, "launch success");
  const int first = started_pid();
  {
    LogCapture log;
    // The sign-in has to be checked before anything is stopped; in the other order the player
    // would lose a running game and get no new one.
    testing_support::sign_out();
    auto refused = call("restart_game");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), "未登录或注册,无法重启应用");
    EXPECT_EQ(log.matching("[launcher_lib::launcher][ERROR] 未登录或注册,无法重启应用").size(), 1u) << log.all();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(testing_support::process_gone(first));
    EXPECT_EQ(FakeGame::starts().size(), 1u);
  }
  // A game running: stopped, and the game starts again.
  {
    LogCapture log;
    // The first game is still running from the stage above, and its start record is kept, so the
    // new game has index 1.
    testing_support::sign_in();
    auto restarted = call("restart_game");
    ASSERT_TRUE(restarted.ok) << restarted.error();
    EXPECT_EQ(restarted.value, "launch success");
    EXPECT_TRUE(eventually([&] { return testing_support::process_gone(first); }));
    const int second = started_pid(1);
    EXPECT_NE(second, first);
    EXPECT_EQ(log.matching("[INFO] 收到游戏重启请求（默认模式）").size(), 1u);
    EXPECT_EQ(log.matching("[INFO] 关闭了 1 个游戏进程").size(), 1u) << log.all();
    EXPECT_EQ(log.matching("[INFO] 游戏重启成功").size(), 1u);
  }
  // No game: no stop, no pause; a failed launch is the answer.
  {
    ASSERT_TRUE(testing_support::stop_games_and_wait());
    // The capture opens after the stop, so the lines counted below come from the restart commands
    // alone.
    LogCapture log;
    ::chmod(FakeGame::executable().c_str(), 0644);
    auto failed = call("restart_game");
    EXPECT_FALSE(failed.ok);
    // The launch's error is passed on to the page as it is; only the log adds that a restart
    // failed.
    EXPECT_EQ(failed.error(), "游戏启动失败");
    EXPECT_TRUE(log.matching("关闭了 ").empty());
    EXPECT_EQ(log.matching("[launcher_lib::launcher][ERROR] 游戏重启失败: 游戏启动失败").size(), 1u) << log.all();
    ::chmod(FakeGame::executable().c_str(), 0755);
    auto launched = call("restart_game");
    EXPECT_EQ(launched.value, "launch success");
    EXPECT_TRUE(log.matching("关闭了 ").empty());
  }
}

// A stop, a sign-out or a window close that arrives while a launch is under way
// (the game started, its watcher not there yet) applies to the new game too.
// The launch is held in its window step: it asks the window to minimise, and
// the window's event loop is kept busy until the stop, sent through a second
// application of the launcher, has been handled.
TEST_F(GameLaunch, AStopDuringALaunchStopsTheNewGame) {
  struct Case {
    const char* what;
    std::function<void(hl::Running& other)> stop;
  } cases[] = {
      {"kill_game_if_exist",
       [](hl::Running& other) { EXPECT_EQ(hl::invoke_wait(other.handle(), "kill_game_if_exist").value, ""); }},
      {"on_click_logout",
       [](hl::Running& other) {
         EXPECT_EQ(hl::invoke_wait(other.handle(), "on_click_logout").value, "Logout successful");
       }},
      {"a window close",
       [](hl::Running& other) {
         shell::WindowEvent close;
         close.kind = shell::WindowEvent::Kind::CloseRequested;
         auto handled = other.backend().fire_window_event("main", close).get();
         ASSERT_TRUE(handled) << handled.error();
         EXPECT_FALSE(handled->close_prevented()) << "no game is in the table yet";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::sign_in();
    FakeGame::clear_records();
    ASSERT_TRUE(cache_set("LaunchMinimized", "1"));
    // A second backend has its own event loop, so a stop can be handled while the first loop is
    // blocked. Both applications work on the same process-wide launch state, which is why a stop
    // sent here reaches a launch made there.
    auto other_backend = hl::make_backend();
    auto other_app = shell::Builder(other_backend)
                         .on_window_event(on_main_window_event)
                         .invoke_handler(invoke_handler)
                         .build(hl::test_config());
    ASSERT_TRUE(other_app) << other_app.error();
    hl::Running other(std::move(*other_app));

    // The launch command, and on the loop right behind it a step that keeps
    // the loop busy until the stop has been handled.
    auto& loop = SharedShell::get().backend();
    std::promise<void> go;
    // Frees the blocked loop when the test leaves early through a failed ASSERT. The flag keeps it
    // to one call, as setting a promise twice throws.
    struct Release {
      std::promise<void>& go;
      bool done = false;
      void now() {
        if (!std::exchange(done, true)) go.set_value();
      }
      ~Release() { now(); }
    } release{go};
    // Carries the launch's reply future out of the loop step to the test thread.
    std::promise<std::future<hl::Reply>> handed;
    // The step runs on the loop itself and queues the blocking step straight after the launch
    // command. The shared future is copied into that step, so it stays valid on its own, and the
    // 60 s limit keeps the loop from hanging for good.
    loop.post([&, held = go.get_future().share()] {
      handed.set_value(hl::invoke(SharedShell::get().handle(), "launch_app"));
      loop.post([held] { held.wait_for(60s); });
    });
    auto launched = handed.get_future().get();
    const int pid = started_pid();
    ASSERT_GT(pid, 0);
    // Proves that the hold works: the process exists, yet the launch has not finished. Without
    // this the stop might meet an ordinary running game and the test would show nothing.
    ASSERT_TRUE(launch_in_progress());

    // The stop is fully handled before the loop is released, so the launch goes on only with the
    // stop already on record.
    c.stop(other);
    release.now();
    // A wait with a limit, so a launch that stays stuck fails the test instead of blocking it.
    ASSERT_EQ(launched.wait_for(20s), std::future_status::ready);
    // The launch still answers with success: the game did start, and stopping it is a separate
    // matter.
    EXPECT_EQ(launched.get().value, "launch success");
    // As the end of the launcher does: the stopped game has ended once this returns.
    wait_for_stopped_games(20s);
    EXPECT_TRUE(testing_support::process_gone(pid)) << "the new game was left running";
    EXPECT_EQ(running_game_count(get_launch_state()), 0u);
    ASSERT_TRUE(testing_support::stop_games_and_wait());
  }
}
