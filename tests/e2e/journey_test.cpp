// The player's main journey in the real window against the demo world: the
// first start offers a fresh install, downloads it with the download strip's
// figures moving, signs in with account and password and launches the game; the game gets the account
// and its token and ends, and the window comes back. A second start signs the
// remembered player in by token and updates only the files of the new
// version. A launcher killed in the middle of a download continues it when
// started again, and every file ends up with its digest.
#include "support/demo_world.hpp"

#include "codec.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace fs = std::filesystem;
using namespace e2e;

namespace {

// Names below `folder` whose bytes differ from the same name below `game`.
std::vector<std::string> differing(const fs::path& folder, const fs::path& game) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    auto name = fs::relative(e.path(), folder);
    if (fakes::md5_hex_of(testing_support::read_file(e.path())) !=
        fakes::md5_hex_of(testing_support::read_file(game / name)))
      out.push_back(name.string());
  }
  return out;
}

// The lines that `child` printed from line `mark` on.
std::vector<std::string> lines_since(const gui::Child& child, std::size_t mark) {
  auto lines = child.lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, lines.size())));
  return lines;
}

}  // namespace

using MainJourney = Journey;

TEST_F(MainJourney, InstallLaunchAndASecondStartThatUpdatesOnlyTheChangedFiles) {
  auto* demo = start_demo({.throttle = 96 * 1024, .game_config = R"({"serve_data": true, "exit_after_ms": 5000})",
                           .more = {"--log-requests"}});
  ASSERT_TRUE(demo);
  folder_.write_settings(R"({"agree_user_protocol": "1", "autoLogin": "1", "LaunchMinimized": "1"})");

  // First start: a fresh install offered and downloaded, then the sign-in.
  auto* wd = start_launcher();
  ASSERT_TRUE(wd);
  step("first-start");
  auto texts = download_to_the_end("开始下载");
  EXPECT_GE(texts.size(), 2u) << "the strip's figures move during the download";
  const fs::path source = folder_.dir() / "demo" / "game" / "1.0.0";
  EXPECT_EQ(differing(source, game_), std::vector<std::string>{});
  EXPECT_EQ(testing_support::read_file(game_ / "version.txt"), "1.0.0");
  sign_in();
  if (HasFatalFailure()) return;
  auto ready = controls([](const Json& c) { return c["launch"] == "启动游戏"; });
  ASSERT_EQ(ready["launch"], "启动游戏") << ready.dump() << "\n" << log();

  // The launch: the fake game runs with the account and its token, then ends
  // by itself and the launch button comes back.
  ASSERT_TRUE(click("#button-launch"));
  ASSERT_TRUE(gui::eventually([&] { return !game_records("start").empty(); }, 60s)) << log();
  step("game-running");
  auto start = game_records("start").at(0);
  ASSERT_EQ(start["argv"].size(), 2u) << start.dump();
  auto args = Json::parse(start["argv"][1].get<std::string>());
  EXPECT_EQ(args["login_data"]["account"], kDemoAccount);
  const std::string token = args["login_data"]["token"].get<std::string>();
  secret(token);
  auto tokens = demo->tokens();
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), token), tokens.end()) << "the game got the account's token";
  auto back = controls([](const Json& c) { return c["launch"] == "启动游戏"; }, 60s);
  EXPECT_EQ(back["launch"], "启动游戏") << back.dump() << "\n" << log();
  step("game-ended");
  stop_launcher();

  // A new version, then the second start: signed in by token, and the update
  // fetches the changed files alone.
  ASSERT_TRUE(demo->command("new-version", "published"));
  const std::size_t mark = demo->child().line_count();
  wd = start_launcher();
  ASSERT_TRUE(wd);
  // The update's end shows the launch button: the player is signed in.
  download_to_the_end("开始更新");
  auto remembered = controls([](const Json& c) { return c["signedIn"] == true && c["launch"] == "启动游戏"; });
  ASSERT_EQ(remembered["signedIn"], true) << remembered.dump() << "\n" << log();
  step("signed-in-by-token");
  EXPECT_EQ(testing_support::read_file(game_ / "version.txt"), "1.0.1");
  std::set<std::string> fetched;
  for (const auto& line : lines_since(demo->child(), mark)) {
    if (!line.starts_with("GET ")) continue;
    auto name = line.substr(4, line.find(' ', 4) - 4);
    if (name != "version.txt" && name != "list.z") fetched.insert(name);
  }
  EXPECT_EQ(fetched.size(), 4u) << "three changed files and a new one, nothing else";
  for (const auto& name : fetched) EXPECT_TRUE(name.starts_with("data/")) << name;
  EXPECT_TRUE(fs::exists(game_ / "data" / "maps" / "new_island.bin"));
}

TEST_F(MainJourney, AKilledLauncherContinuesItsDownloadAndEveryDigestIsRight) {
  auto* demo = start_demo({.throttle = 48 * 1024, .more = {"--log-requests"}});
  ASSERT_TRUE(demo);
  folder_.write_settings(R"({"agree_user_protocol": "1"})");
  // The largest plain file is served up to its middle and then stalls, so
  // that its partial file holds part of its bytes, and no more, at the kill.
  const fs::path source = folder_.dir() / "demo" / "game" / "1.0.0";
  std::string stalled;
  std::uintmax_t whole = 0;
  for (const auto& e : fs::recursive_directory_iterator(source)) {
    const auto name = fs::relative(e.path(), source).generic_string();
    if (!e.is_regular_file() || (name.starts_with("data/ui/") && name.ends_with("0.bin"))) continue;
    if (e.file_size() > whole) {
      whole = e.file_size();
      stalled = name;
    }
  }
  // A small file's body is held in memory until its transfer ends.
  ASSERT_GT(whole, 512u * 1024) << stalled;
  const std::uintmax_t middle = whole / 2;
  ASSERT_TRUE(demo->command("stall " + stalled + " " + std::to_string(middle), "stall"));
  auto* wd = start_launcher();
  ASSERT_TRUE(wd);
  controls([](const Json& c) { return c["update"].is_string(); });
  ASSERT_TRUE(click("#button-update"));

  const fs::path part = game_ / (stalled + ".part");
  auto part_size = [&] {
    std::error_code ec;
    auto size = fs::file_size(part, ec);
    return ec ? std::uintmax_t{0} : size;
  };
  ASSERT_TRUE(gui::eventually([&] { return part_size() == middle; }, 180s, 20ms)) << part_size() << "\n" << log();
  ::kill(folder_.script_pid(), SIGKILL);
  stop_launcher();
  ASSERT_EQ(part_size(), middle) << "the partial file keeps its bytes after the kill";

  // Started again, at full speed: the download continues where it stopped.
  ASSERT_TRUE(demo->command("throttle 0", "throttle"));
  const std::size_t mark = demo->child().line_count();
  wd = start_launcher();
  ASSERT_TRUE(wd);
  download_to_the_end("开始");
  std::vector<std::string> asked;
  for (const auto& line : lines_since(demo->child(), mark))
    if (line.starts_with("GET " + stalled + " ") || line == "GET " + stalled) asked.push_back(line);
  EXPECT_EQ(asked, std::vector<std::string>{"GET " + stalled + " Range: bytes=" + std::to_string(middle) + "-"})
      << "the partial file was asked for once, from where it stopped";
  EXPECT_EQ(differing(source, game_), std::vector<std::string>{});
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(game_))
    if (e.path().extension() == ".part") left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "no partial file is left";
}
