// The game's pipes with the fake game and the headless shell: restart messages
// on the restart pipe (their forms, bad input, another user's connection, the
// game asking for its own restart) and launch addresses handed over by a
// second start (to the running game over its data pipe, a launch by id, or a
// launch that waits for sign-in).
#include "prelude.hpp"

#include "app/cache.hpp"
#include "app/context.hpp"
#include "app/launcher/launch.hpp"
#include "app/launcher/pipes.hpp"
#include "app/launcher/running.hpp"
#include "app/login/storage.hpp"
#include "app/program/lib.hpp"
#include "app/program/router.hpp"
#include "platform/pipe.hpp"

#include "support/fake_game.hpp"
#include "support/game_launch.hpp"
#include "support/other_user.hpp"

namespace hl = shell::headless;
using shell::Json;
using testing_support::FakeGame;
using testing_support::started_pid;

namespace {

// Runs before main and ahead of the registration below, so the launch folder is ready by the time
// the shell starts.
const bool kPrepared = testing_support::prepare_launch_folder();
const auto* kShellEnvironment = ::testing::AddGlobalTestEnvironment(new SharedShell(invoke_handler));

hl::Recorder& recorder() { return SharedShell::recorder(); }
hl::Reply call(const std::string& command) { return hl::invoke_wait(SharedShell::get().handle(), command); }

// value() throws when there is no pipe folder, which fails the test at once instead of carrying on
// with a wrong path.
fs::path pipe_folder() { return game_pipe_folder().value(); }

// Writes one message to the restart pipe, as a game does, and closes.
void send_restart(const std::string& message) {
  // The message is a parameter and not a capture, so it lives in the coroutine's own frame across
  // each co_await.
  auto sent = rt::block_on([](std::string m) -> rt::Task<launcher::Outcome<void>> {
    auto connecting = platform::pipe::connect(pipe_folder(), std::string(kRestartPipeName));
    auto connection = co_await std::move(connecting);
    if (!connection) co_return std::unexpected(connection.error());
    // An empty message connects and closes without writing, which the server sees as a client that
    // said nothing.
    if (!m.empty()) {
      auto writing = connection->write_all(m);
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(written.error());
    }
    connection->close();
    co_return launcher::Outcome<void>{};
  }(message));
  // An ASSERT in a helper leaves only the helper. The calling test goes on and then fails at its
  // own wait for the log.
  ASSERT_TRUE(sent) << sent.error();
}

// A second start of the launcher with these arguments.
void second_start(const std::string& uri) {
  // The launch is handled after this call returns, so the tests poll for its effects.
  on_second_instance(SharedShell::get().handle(), {"/opt/tessarine/launcher", uri}, "/home/player");
}

class GamePipes : public ::testing::Test {
 protected:
  void SetUp() override {
    SharedShell::get();
    FakeGame::install();
    FakeGame::clear_records();
    ASSERT_TRUE(cache_set("LaunchMinimized", "0"));
    testing_support::sign_in();
    // Drops addresses still waiting from a test that ended signed out, as the one with bad
    // addresses does. Left in place, they could turn into a launch at a later sign-in.
    take_pending_launch_uris();
    // The restart pipe is served from the first launch of the process on.
    if (!RESTART_SERVER_STARTED) {
      // One launch, stopped again, only to get the server going. Its start record is cleared so
      // that index 0 is the test's own first game.
      ASSERT_EQ(call("launch_app").value, "launch success");
      ASSERT_TRUE(testing_support::stop_games_and_wait());
      FakeGame::clear_records();
    }
    // The server comes up in the background. Its pipe appears as a file in the folder, and
    // connecting earlier would fail.
    ASSERT_TRUE(eventually([] { return fs::exists(pipe_folder() / kRestartPipeName); }));
    mark_ = recorder().mark();
  }
  void TearDown() override {
    EXPECT_TRUE(testing_support::stop_games_and_wait());
    testing_support::sign_out();
  }
  std::size_t mark_ = 0;
};

}  // namespace

// ---- the restart pipe --------------------------------------------------------------------

TEST_F(GamePipes, RestartOfTheRunningGameByItsPid) {
  LogCapture log;
  ASSERT_EQ(call("launch_app").value, "launch success");
  const int first = started_pid();
  // The message names a pid, so its entry must be in the table first. Without this wait the
  // launcher could take the path for an unknown pid and stop nothing.
  ASSERT_TRUE(eventually([] { return running_game_count(get_launch_state()) == 1; }));
  const std::string pid = std::to_string(first);

  // With two fields after "restart:" the first is the process to stop and the second the game.
  send_restart("restart:" + pid + ":1000001");
  // The success line is the last step of the restart, so the lines checked below have been logged
  // by then.
  ASSERT_TRUE(log.wait_for("[INFO] 游戏重启成功", 15s)) << log.all();
  for (const std::string& line : {"[INFO] 收到IPC消息: restart:" + pid + ":1000001",
                                 "[INFO] 收到重启请求，进程ID: " + pid + ", 游戏ID: 1000001",
                                 "[INFO] 收到游戏重启请求，进程ID: " + pid + ", 游戏ID: 1000001",
                                 "[INFO] 关闭了进程ID为 " + pid + " 的游戏进程"})
    EXPECT_EQ(log.matching(line).size(), 1u) << line << "\n" << log.all();
  EXPECT_TRUE(eventually([&] { return testing_support::process_gone(first); }));
  const int second = started_pid(1);
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(eventually([&] { return running_game_count(get_launch_state()) == 1; }));
  // A count of one alone could still mean the old entry, so the table is asked for the new pid.
  EXPECT_EQ(get_launch_state().games->read()->count(static_cast<std::uint32_t>(second)), 1u);
}

TEST_F(GamePipes, RestartOfAPidNotInTheTableLaunchesAtOnce) {
  LogCapture log;
  // No game is in the table, so 4321 cannot be found. That is not an error: the game is taken as
  // already ended and the launch follows without a stop.
  send_restart("restart:4321:1000001");
  ASSERT_TRUE(log.wait_for("[INFO] 游戏重启成功", 15s)) << log.all();
  EXPECT_EQ(log.matching("[INFO] 未找到进程ID为 4321 的游戏进程，可能已退出").size(), 1u);
  EXPECT_GT(started_pid(), 0);
}

TEST_F(GamePipes, RestartAfterTheGameEnded) {
  ASSERT_EQ(call("launch_app").value, "launch success");
  ASSERT_GT(started_pid(), 0);
  ASSERT_TRUE(eventually([] { return running_game_count(get_launch_state()) == 1; }));
  {
    // Still running: the launch is refused.
    LogCapture log;
    // With a single field the message gives only the game and says that it has already ended.
    // Nothing is stopped for it, so a game that is still running makes the launch refuse.
    send_restart("restart:1000001");
    ASSERT_TRUE(log.wait_for("重启游戏失败", 15s)) << log.all();
    // The failure is logged twice, once by the launch and once by the restart that asked for it.
    EXPECT_EQ(log.matching("[ERROR] 游戏启动失败: 当前游戏已启动").size(), 1u) << log.all();
    EXPECT_EQ(log.matching("[ERROR] 重启游戏失败: 当前游戏已启动").size(), 1u);
    EXPECT_EQ(FakeGame::starts().size(), 1u);
  }
  ASSERT_TRUE(testing_support::stop_games_and_wait());
  {
    // Ended: started again; white space around the message does not matter.
    LogCapture log;
    // The spaces and the line break are trimmed before the message is parsed, so the same line as
    // for a clean message is expected.
    send_restart("  restart:1000001\r\n");
    ASSERT_TRUE(log.wait_for("[INFO] 游戏启动成功", 15s)) << log.all();
    EXPECT_EQ(log.matching("[INFO] 收到重启请求（游戏已退出），游戏ID: 1000001").size(), 1u);
    EXPECT_EQ(log.matching("[INFO] 收到游戏重启请求（游戏已退出），游戏ID: 1000001").size(), 1u);
    EXPECT_GT(started_pid(1), 0);
  }
}

TEST_F(GamePipes, BadMessagesChangeNothingAndTheServerGoesOn) {
  // One field after "restart:" is read as a game, two as pid and game. Two messages run together,
  // "restart:1000001restart:1000001", therefore give the pid "1000001restart", which is no number.
  // The row with a line break leaves received empty because the log shows the break escaped, so
  // the raw text would not be found.
  const struct {
    std::string message;
    std::string received;   // what "收到IPC消息: " shows; empty: no message
    std::string last;       // the connection's last line
  } cases[] = {
      {"restart:", "restart:", "[WARN] 无效的重启消息格式: restart:"},
      {"restart:x:1", "restart:x:1", "[WARN] 无效的进程ID格式: x"},
      {"restart:1:", "restart:1:", "[WARN] 无效的游戏ID格式: "},
      {"restart:1:y", "restart:1:y", "[WARN] 无效的游戏ID格式: y"},
      {"restart:1000001restart:1000001", "restart:1000001restart:1000001", "[WARN] 无效的进程ID格式: 1000001restart"},
      {"restart:1:2\n[2024-01-01][00:00:00][launcher_lib][ERROR] forged", "",
       "[WARN] 无效的游戏ID格式: 2\\n[2024-01-01][00"},
      {std::string(5000, 'a'), std::string(1024, 'a'), ""},
      {"hello", "hello", ""},
      {"", "", "[INFO] 命名管道连接已关闭"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 40));
    LogCapture log;
    send_restart(c.message);
    const std::string received = "[INFO] 收到IPC消息: " + c.received;
    // A row without a last line of its own waits for the line that shows the message, the final
    // thing such a connection logs.
    const std::string& last = !c.last.empty() ? c.last : received;
    ASSERT_TRUE(log.wait_for(last, 10s)) << log.all();
    if (!c.received.empty()) {
      ASSERT_EQ(log.matching(received).size(), 1u) << log.all();
      // matching() looks for a part of a line, so a longer message would be found as well. Only
      // the line's end proves that 5000 characters were cut to 1024.
      EXPECT_TRUE(log.matching(received).front().ends_with(received)) << "the message is cut at 1024 bytes";
    }
    // A line break in a message never starts a record of its own.
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("[2024-01-01]")) << line;
    EXPECT_TRUE(log.matching("收到重启请求").empty());
  }
  // Checked once for all rows: none of them may have started a game.
  EXPECT_TRUE(FakeGame::starts().empty());

  LogCapture log;
  // A good message after all the bad ones shows that none of them ended the server.
  send_restart("restart:1000001");
  EXPECT_TRUE(log.wait_for("[INFO] 游戏启动成功", 15s)) << log.all();
  EXPECT_GT(started_pid(), 0);
}

TEST_F(GamePipes, NobodySignedInStopsNothing) {
  ASSERT_EQ(call("launch_app").value, "launch success");
  const int pid = started_pid();
  ASSERT_TRUE(eventually([] { return running_game_count(get_launch_state()) == 1; }));
  // The game is left running on purpose: signing out here must not stop it, so the refusal of the
  // restart can be seen on its own.
  testing_support::sign_out();
  LogCapture log;
  send_restart("restart:" + std::to_string(pid) + ":1000001");
  // The restart's failure line comes last, so the launch state can be looked at after it.
  ASSERT_TRUE(log.wait_for("重启游戏失败", 15s)) << log.all();
  EXPECT_EQ(log.matching("[launcher_lib::launcher][ERROR] 未登录或注册,无法重启应用").size(), 1u) << log.all();
  EXPECT_EQ(log.matching("[launcher_lib::launcher][ERROR] 重启游戏失败: 未登录或注册,无法重启应用").size(), 1u);
  // Gives a wrongly sent stop time to take effect before the game is found alive.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(testing_support::process_gone(pid));
  EXPECT_EQ(running_game_count(get_launch_state()), 1u);
  EXPECT_EQ(FakeGame::starts().size(), 1u);
}

// The server serves one client at a time: one that connects and sends nothing
// is dropped after its read deadline, and the request behind it is served.
TEST_F(GamePipes, ASilentClientIsDroppedAndTheNextRequestIsServed) {
  LogCapture log;
  // The connection is kept in a variable to stay open. If it were dropped here, the server would
  // see a closed pipe and not a silent client.
  auto silent = rt::block_on(platform::pipe::connect(pipe_folder(), std::string(kRestartPipeName)));
  ASSERT_TRUE(silent) << silent.error();
  // The server must have taken the silent client first; otherwise the restart message could be
  // served ahead of it and the deadline would not be tested.
  ASSERT_TRUE(log.wait_for("[INFO] 收到命名管道连接", 10s)) << log.all();
  // Written while the server is still busy with the silent client, so it is read only after the
  // three seconds named in the log line have passed.
  send_restart("restart:1000001");
  EXPECT_TRUE(log.wait_for("[launcher_lib::launcher][WARN] 命名管道客户端3秒内未发送消息，已断开连接", 15s)) << log.all();
  ASSERT_TRUE(log.wait_for("[INFO] 游戏启动成功", 15s)) << log.all();
  EXPECT_GT(started_pid(), 0);
  // Only the real request counts as a message; the dropped client must leave none.
  EXPECT_EQ(log.matching("收到IPC消息: ").size(), 1u) << log.all();
  silent->close();
}

TEST_F(GamePipes, AConnectionOfAnotherUserIsRefused) {
  // Switching to another user takes root, so an ordinary run skips the test and does not fail.
  if (!testing_support::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  LogCapture log;
  const std::string path = (pipe_folder() / kRestartPipeName).string();
  // A result of 0 means the other user's write went through, so the refusal below comes from the
  // server's look at the uid and not from a failed write.
  ASSERT_EQ(testing_support::write_as_other_user(path, "restart:4321:1000001"), 0);
  ASSERT_TRUE(log.wait_for("[launcher_lib::launcher][WARN] 拒绝了其他用户的命名管道连接 (uid 65534)", 10s)) << log.all();
  // Connections are served in turn, so once this message is in the log the earlier one has been
  // dealt with and its absence below means something.
  send_restart("hello");
  ASSERT_TRUE(log.wait_for("收到IPC消息: hello", 10s)) << "the server goes on";
  EXPECT_TRUE(log.matching("restart:4321").empty()) << log.all();
  EXPECT_TRUE(FakeGame::starts().empty());
}

TEST_F(GamePipes, TheGameAsksForItsOwnRestart) {
  // The fake game replaces {pid} with its own process id and sends the message 300 ms after its
  // start, as the record checked below shows.
  FakeGame::configure({{"restart_message", "restart:{pid}:1000001"}, {"restart_after_ms", 300},
                       {"pipe_dir", pipe_folder().string()}});
  LogCapture log;
  ASSERT_EQ(call("launch_app").value, "launch success");
  const int first = started_pid();
  // Waits for the start that the first game's own message caused; no command is sent from here.
  const int second = started_pid(1);
  ASSERT_GT(second, 0) << log.all();
  EXPECT_NE(first, second);
  auto sent = FakeGame::records("restart_sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message"], "restart:" + std::to_string(first) + ":1000001");
  // The game's side must be clean as well: its record would carry an error if the write had failed
  // while the launcher restarted it.
  EXPECT_FALSE(sent[0].contains("error")) << sent[0].dump();
  EXPECT_TRUE(eventually([&] { return testing_support::process_gone(first); }));
  EXPECT_TRUE(log.wait_for("[INFO] 游戏重启成功", 10s));
}

// ---- launch addresses from a second start --------------------------------------------

TEST_F(GamePipes, ALaunchAddressGoesToTheRunningGameOverItsDataPipe) {
  FakeGame::configure({{"serve_data", true}, {"pipe_dir", pipe_folder().string()}});
  ASSERT_EQ(call("launch_app").value, "launch success");
  // Two things must be ready, the game's data pipe and its table entry. If either were missing,
  // the launcher would not deliver the address and would try a launch instead.
  ASSERT_TRUE(eventually([] { return !FakeGame::records("data_serving").empty(); }));
  ASSERT_TRUE(eventually([] { return running_game_count(get_launch_state()) == 1; }));
  LogCapture log;
  second_start("velkorgame://launchgame/1000001?a=1&&b=2");
  ASSERT_TRUE(eventually([] { return FakeGame::records("data").size() == 1; })) << log.all();
  // The query is split at each "&" and empty pieces are dropped, so "a=1&&b=2" becomes two
  // elements. The array is framed by "data:" in front and a line break at the end.
  EXPECT_EQ(FakeGame::records("data")[0]["bytes"], "data:[\"a=1\",\"b=2\"]\n");
  second_start("velkorgame://launchgame/1000001");
  ASSERT_TRUE(eventually([] { return FakeGame::records("data").size() == 2; })) << log.all();
  // An address without a query still sends a message, with an empty array.
  EXPECT_EQ(FakeGame::records("data")[1]["bytes"], "data:[]\n");

  EXPECT_TRUE(log.wait_for("[INFO] 数据已成功发送到游戏", 5s));
  EXPECT_EQ(log.matching("[INFO] 游戏已启动，通过 IPC 发送数据").size(), 2u);
  // The log writes the quotation marks escaped, hence the backslashes in the raw string.
  EXPECT_EQ(log.matching(R"([INFO] 尝试通过命名管道发送数据到游戏: [\"a=1\",\"b=2\"])").size(), 1u) << log.all();
  auto events = recorder().events("uri-launch");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload, "velkorgame://launchgame/1000001");
  EXPECT_EQ(FakeGame::starts().size(), 1u);
}

TEST_F(GamePipes, ARunningGameWithoutADataPipeIsNotStartedTwice) {
  // Empty settings, so this game opens no data pipe whatever was configured before.
  FakeGame::configure(Json::object());
  std::error_code ec;
  // Removes a pipe file that an earlier game may have left, so that connecting fails with exactly
  // the "No such file" error expected below. The error_code form keeps a missing file from
  // throwing.
  fs::remove(pipe_folder() / kDataPipeName, ec);
  ASSERT_EQ(call("launch_app").value, "launch success");
  ASSERT_GT(started_pid(), 0);
  ASSERT_TRUE(eventually([] { return running_game_count(get_launch_state()) == 1; }));
  LogCapture log;
  second_start("velkorgame://launchgame/1000001?a=1");
  // After the failed delivery the launcher falls back to a launch, and the launch refuses because
  // the game is in the table. That refusal is what prevents a second game.
  ASSERT_TRUE(log.wait_for("处理 URI 启动失败", 10s)) << log.all();
  EXPECT_EQ(log.matching("[launcher_lib::launcher][WARN] 发送数据到游戏失败: 无法连接到游戏: No such file or directory "
                         "(os error 2)，将尝试启动新游戏")
                .size(),
            1u)
      << log.all();
  EXPECT_EQ(log.matching("[launcher_lib][ERROR] 处理 URI 启动失败: 当前游戏已启动").size(), 1u);
  EXPECT_EQ(FakeGame::starts().size(), 1u);
}

TEST_F(GamePipes, ALaunchAddressStartsTheGameWithItsArguments) {
  LogCapture log;
  second_start("velkorgame://launchgame/42?x=y&z");
  ASSERT_GT(started_pid(), 0) << log.all();
  auto record = Json::parse(FakeGame::starts()[0]["argv"][1].get<std::string>());
  // The query pieces become the game's extra arguments; the number from the address is not among
  // them. An unknown number such as 42 gives a warning and the default game is started.
  EXPECT_EQ(record["ext_args"], Json::array({"x=y", "z"}));
  EXPECT_EQ(log.matching("[launcher_lib::launcher][WARN] 未知的游戏ID: 42，使用默认游戏名").size(), 1u) << log.all();
}

TEST_F(GamePipes, BeforeSignInTheLaunchWaitsForTheNextSignIn) {
  testing_support::sign_out();
  second_start("velkorgame://launchgame/1000001?x=y");
  ASSERT_TRUE(eventually([] { return !lock_app_context()->pending_launch_uris.empty(); }));
  // The game number is stored as the first element, in front of the query pieces, so one list
  // holds all that the later launch needs.
  EXPECT_EQ(lock_app_context()->pending_launch_uris, (std::vector<std::string>{"game_id=1000001", "x=y"}));
  // While the launch waits, the window is brought forward, counted from the mark taken in SetUp.
  EXPECT_TRUE(eventually([&] {
    return testing_support::window_requested(recorder(), mark_, "show") &&
           testing_support::window_requested(recorder(), mark_, "set_focus");
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(FakeGame::starts().empty());

  // The launcher's own function for storing a user, not the test helper: storing the user is what
  // sets off the waiting launch.
  store_user_info(testing_support::player());
  ASSERT_GT(started_pid(), 0);
  auto record = Json::parse(FakeGame::starts()[0]["argv"][1].get<std::string>());
  // The stored game_id element is used up on the way and does not reach the game as an argument.
  EXPECT_EQ(record["ext_args"], Json::array({"x=y"}));
  EXPECT_EQ(record["login_data"]["account"], "player01");
  // The list is emptied by the launch, so another sign-in does not start the game again.
  EXPECT_TRUE(lock_app_context()->pending_launch_uris.empty());
}

TEST_F(GamePipes, BadLaunchAddressesAreLoggedHarmlessly) {
  LogCapture log;
  second_start("velkorgame://launchgame/abc");
  ASSERT_TRUE(log.wait_for("[launcher_lib][ERROR] 处理 URI 启动失败: 无效的游戏ID格式: abc", 10s)) << log.all();
  // The text after the line break is made to look like a log record; it must appear escaped,
  // inside the error's own line.
  second_start("velkorgame://launchgame/1\n[2024-01-01][00:00:00][launcher_lib][ERROR] forged");
  ASSERT_TRUE(log.wait_for("处理 URI 启动失败: 无效的游戏ID格式: 1\\n[2024-01-01]", 10s)) << log.all();
  // Signed out, so the well-formed address below is kept waiting and starts no game, while its
  // arguments are still logged.
  testing_support::sign_out();
  second_start("velkorgame://launchgame/7?a=\x1b[31m&b=\n[2024-01-01][forged]");
  ASSERT_TRUE(eventually([] { return !lock_app_context()->pending_launch_uris.empty(); }));
  EXPECT_TRUE(log.wait_for("[INFO] URI 参数: a=\\u{1b}[31m", 5s)) << log.all();
  EXPECT_TRUE(log.wait_for("[INFO] URI 参数: b=\\n[2024-01-01][forged]", 5s)) << log.all();
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("[2024-01-01]")) << line;
  // The scheme is compared with its case, so this address is not taken for a launch at all.
  second_start("VELKORGAME://launchgame/1");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(log.matching("检测到 URI 启动: VELKORGAME").empty());
  // Covers the whole test: neither the bad addresses nor the waiting one started a game.
  EXPECT_TRUE(FakeGame::starts().empty());
}

TEST_F(GamePipes, TwoLaunchAddressesAtOnceStartOneGame) {
  LogCapture log;
  // The two calls return before their launches are done, so the second meets a launch under way or
  // a game just entered. The test does not say which address wins, only that the other is refused.
  second_start("velkorgame://launchgame/1000001?first");
  second_start("velkorgame://launchgame/1000001?second");
  ASSERT_GT(started_pid(), 0);
  ASSERT_TRUE(log.wait_for("处理 URI 启动失败: 当前游戏已启动", 10s)) << log.all();
  // Leaves time for a second game to record its start before the count is taken.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(FakeGame::starts().size(), 1u);
}
