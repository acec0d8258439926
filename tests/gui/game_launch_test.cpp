// Launching the game from the launcher's own page in the real window, driven
// through WebDriver: a player signed in at the fake account service (named by
// the fake patch service, beside the fake game file server that has the game
// as it is installed, so that the check finds it whole) presses the launch
// button, the fake game starts with the launcher's arguments record, the page
// shows the running game (no launch button), the window steps aside while the
// game runs, and when the game ends the window comes back with the launch
// button.
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include "account_service.hpp"
#include "game_file_server.hpp"
#include "patch_service.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

using namespace gui;
namespace fs = std::filesystem;

namespace {

const char* kControls = R"js(
  const b = document.getElementById('button-launch');
  const u = document.getElementById('button-update');
  const shown = (e) => !!e && getComputedStyle(e).display !== 'none';
  return {launch: shown(b), text: b ? b.textContent : '', enabled: !!b && !b.disabled && !b.classList.contains('disabled'),
          update: shown(u)};
)js";

// The fake game's records (one JSON object a line) of one event.
std::vector<Json> game_records(const fs::path& game_folder, const std::string& event) {
  std::vector<Json> out;
  std::istringstream in(testing_support::read_file(game_folder / "runs.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto record = Json::parse(line, nullptr, false);
    if (!record.is_discarded() && record.value("event", "") == event) out.push_back(record);
  }
  return out;
}

}  // namespace

using GameLaunchPage = LauncherTest;

TEST_F(GameLaunchPage, TheLaunchButtonStartsTheGameAndTheWindowComesBackAfterIt) {
#if !defined(ACCOUNT_LAUNCHER) || !defined(FAKE_GAME)
  GTEST_SKIP() << "the launcher or the fake game is not built";
#else
  // A tray host on the desktop: the window hides while the game runs (the
  // tray icon could bring it back).
  FakeTrayWatcher tray_host;
  fakes::FakeAccountService service;
  fakes::FakePatchService patch;
  fakes::FakeGameFileServer files;
  const fs::path game = folder_.dir() / "Games" / "brenthaven";
  fs::create_directories(game);
  fs::copy_file(FAKE_GAME, game / "brenthaven.exe");
  ::chmod((game / "brenthaven.exe").c_str(), 0755);
  testing_support::write_file(game / "fake_game.json", R"({"exit_after_ms": 6000})");
  // A check that fails offers no launch: the server has the game as it is installed.
  files.publish(fakes::GameBuild::from_folder(game, "1.0.0"));
  auto answer = fakes::PatchAnswer::account_only(service.url());
  answer.game_urls = {files.base_url()};
  patch.set_answer(answer);
  testing_support::write_file(folder_.dir() / "patch_service.txt", patch.url() + "\n");
  folder_.write_settings(R"({"agree_user_protocol": "1"})");   // no LaunchMinimized: the window hides

  auto* driver = start_session(ACCOUNT_LAUNCHER);
  if (!driver) return;
  auto& wd = *driver;
  auto demo = fakes::FakeAccountService::demo_account();
  auto signed_in = sign_in_on_page(wd, demo.account, demo.password);
  ASSERT_TRUE(signed_in) << signed_in.error() << "\n" << testing_support::read_file(folder_.log());

  Json controls;
  auto wait_controls = [&](auto ready, std::chrono::milliseconds limit) {
    return eventually([&] {
      auto r = wd.execute(kControls);
      if (r) controls = *r;
      return r && ready(controls);
    }, limit);
  };
  ASSERT_TRUE(wait_controls([](const Json& c) { return c["launch"] == true && c["enabled"] == true; }, 30s))
      << controls.dump() << "\n" << testing_support::read_file(folder_.log());
  EXPECT_EQ(controls["text"], "启动游戏");
  keep_screenshot(wd, "game-launch-ready.png");
  ASSERT_TRUE(wd.click("#button-launch"));

  // The game runs with the signed-in account (its token just refreshed) in
  // the launcher's arguments record.
  ASSERT_TRUE(eventually([&] { return !game_records(game, "start").empty(); }, 30s))
      << testing_support::read_file(folder_.log());
  auto start = game_records(game, "start").at(0);
  ASSERT_EQ(start["argv"].size(), 2u) << start.dump();
  auto record = nlohmann::ordered_json::parse(start["argv"][1].get<std::string>());
  std::vector<std::string> keys;
  for (auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"login_data", "ext_args", "os", "platform", "pid", "channel_id"}));
  EXPECT_EQ(record["login_data"]["account"], demo.account);
  EXPECT_EQ(record["login_data"]["token"], service.account(demo.account)->token);
  EXPECT_EQ(record["ext_args"].dump(), "[]");
  EXPECT_EQ(record["os"], "windows");
  EXPECT_EQ(record["platform"], "qv");
  EXPECT_EQ(record["pid"], folder_.script_pid());
  EXPECT_EQ(record["channel_id"], "cfm42113769");
  EXPECT_EQ(start["cwd"], folder_.dir().string());

  // The page shows the running game; the window has stepped aside.
  EXPECT_TRUE(wait_controls([](const Json& c) { return c["launch"] == false && c["update"] == false; }, 10s))
      << controls.dump();
  XDisplay x;
  ASSERT_TRUE(x.ok());
  auto viewable = [&] {
    for (const auto& w : x.windows_of(folder_.script_pid()))
      if (w.viewable && w.width == 1080 && w.height == 640) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return !viewable(); }, 10s)) << "the window hides while the game runs";

  // The game ends by itself: the window comes back at its size, with the
  // launch button.
  EXPECT_TRUE(eventually(viewable, 30s)) << testing_support::read_file(folder_.log());
  EXPECT_TRUE(wait_controls([](const Json& c) { return c["launch"] == true && c["enabled"] == true; }, 10s))
      << controls.dump();
  keep_screenshot(wd, "game-launch-after.png");
  const std::string log = testing_support::read_file(folder_.log());
  EXPECT_NE(log.find("应用启动成功, pid: " + std::to_string(start["pid"].get<int>())), std::string::npos) << log;
  EXPECT_NE(log.find("启动的进程退出状态 exit code 0"), std::string::npos) << log;
  EXPECT_EQ(log.find(record["login_data"]["token"].get<std::string>()), std::string::npos) << "no token in the log";
#endif
}
