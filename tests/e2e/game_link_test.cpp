// The running game and the launcher beside it: a second start with a launch
// address hands its data to the running game, or, while nobody is signed in,
// starts the game once the player signed in; and a game that asks for a
// restart over the restart socket is stopped and started again.
#include "support/demo_world.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {
const char* kAddress = "velkorgame://launchgame/1000001?x=y";
}  // namespace

class GameLink : public Journey {
 protected:
  // Installs the demo game at full speed; the login panel shows then.
  void install(const std::string& game_config) {
    ASSERT_TRUE(start_demo({.files = 4, .size_mib = 1, .game_config = game_config}));
    folder_.write_settings(R"({"agree_user_protocol": "1", "LaunchMinimized": "1"})");
    ASSERT_TRUE(start_launcher());
    download_to_the_end("开始下载");
  }
  // A second start of the launcher with `args`; answers its exit code.
  std::optional<int> second_start(const std::vector<std::string>& args) {
    auto later = folder_.start(launcher_binary(), args);
    return later->wait_exit(60s);
  }
};

TEST_F(GameLink, ALaunchAddressStartsTheGameAfterSignInAndReachesItWhileItRuns) {
  install(R"({"serve_data": true, "max_life_ms": 120000})");
  if (HasFatalFailure()) return;
  stop_launcher();

  // Signed out: the address waits for the sign-in, then starts the game with
  // the address's arguments.
  ASSERT_TRUE(start_launcher());
  controls([](const Json& c) { return c["login"] == true; });
  EXPECT_EQ(second_start({kAddress}), 0);
  step("address-while-signed-out");
  EXPECT_TRUE(game_records("start").empty()) << "no game before the sign-in";
  sign_in();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(gui::eventually([&] { return !game_records("start").empty(); }, 60s)) << log();
  auto args = Json::parse(game_records("start").at(0)["argv"][1].get<std::string>());
  secret(args["login_data"]["token"].get<std::string>());
  EXPECT_EQ(args["ext_args"], Json::array({"x=y"})) << args["ext_args"].dump();
  step("game-started-after-sign-in");

  // While the game runs: the address's data reaches the game.
  ASSERT_TRUE(gui::eventually([&] { return !game_records("data_serving").empty(); }, 30s));
  EXPECT_EQ(second_start({kAddress}), 0);
  ASSERT_TRUE(gui::eventually([&] { return !game_records("data").empty(); }, 30s)) << log();
  auto data = game_records("data").at(0)["bytes"].get<std::string>();
  EXPECT_TRUE(data.starts_with("data:")) << data;
  EXPECT_NE(data.find("x=y"), std::string::npos) << data;
  EXPECT_EQ(game_records("start").size(), 1u) << "the running game got the data; no second game";
  step("data-reached-the-game");
}

TEST_F(GameLink, AGameThatAsksForARestartIsStartedAgain) {
  install(R"({"restart_after_ms": 1000, "restart_message": "restart:{pid}:1000001", "restart_count": 1,
              "max_life_ms": 120000})");
  if (HasFatalFailure()) return;
  sign_in();
  if (HasFatalFailure()) return;
  controls([](const Json& c) { return c["launch"] == "启动游戏"; });
  ASSERT_TRUE(click("#button-launch"));
  ASSERT_TRUE(gui::eventually([&] { return !game_records("restart_sent").empty(); }, 60s)) << log();
  step("restart-asked");
  ASSERT_TRUE(gui::eventually([&] { return game_records("start").size() >= 2; }, 60s)) << log();
  auto starts = game_records("start");
  EXPECT_NE(starts[0]["pid"], starts[1]["pid"]);
  EXPECT_EQ(game_records("restart_sent").at(0).value("error", ""), "");
  auto args = Json::parse(starts[1]["argv"][1].get<std::string>());
  secret(args["login_data"]["token"].get<std::string>());
  step("game-restarted");
}
