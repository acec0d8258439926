// What the player sees against the demo world when things go wrong or end
// early: a game that ends right after its start brings the window back (shown,
// at its size, with the focus) although the window was still stepping aside,
// and with the demo's services stopped the sign-in shows the launcher's own
// text for a failed request, never its key.
#include "support/demo_world.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

// The text the installed translations give `key`.
std::string translated(const std::string& key) {
  auto table = Json::parse(testing_support::read_file(std::string(LAUNCHER_INSTALLED_FILES) + "/zh_CN.json"));
  return table.at(key).get<std::string>();
}

}  // namespace

using WindowAndTexts = Journey;

TEST_F(WindowAndTexts, AGameThatEndsAtOnceBringsTheWindowBackAndAStoppedServiceShowsItsText) {
  // A tray host on the desktop: the launch shrinks the window into the corner and hides it.
  gui::FakeTrayWatcher tray_host;
  ASSERT_TRUE(start_demo({.files = 4, .size_mib = 1, .game_config = R"({"exit_after_ms": 0, "exit_code": 7})"}));
  folder_.write_settings(R"({"agree_user_protocol": "1"})");   // no "LaunchMinimized": the window steps aside
  ASSERT_TRUE(start_launcher());
  download_to_the_end("开始下载");
  sign_in();
  if (HasFatalFailure()) return;
  controls([](const Json& c) { return c["launch"] == "启动游戏"; });

  ASSERT_TRUE(click("#button-launch"));
  ASSERT_TRUE(gui::eventually([&] { return !game_records("start").empty(); }, 60s)) << log();
  auto args = Json::parse(game_records("start").at(0)["argv"][1].get<std::string>());
  secret(args["login_data"]["token"].get<std::string>());
  // The game ended at once: the window is back at its size, shown and in front.
  gui::XDisplay x;
  ASSERT_TRUE(x.ok());
  std::optional<gui::XWindow> window;
  EXPECT_TRUE(gui::eventually([&] {
    window.reset();
    for (const auto& w : x.windows_of(folder_.script_pid()))
      if (w.width == 1080 && w.height == 640) window = w;
    return window && window->viewable && x.has_focus(window->id);
  }, 30s)) << (window ? std::to_string(window->width) + "x" + std::to_string(window->height) +
                            (window->viewable ? " mapped" : " unmapped")
                      : std::string("no window at its size"))
           << "\n" << log();
  EXPECT_NE(log().find("启动的进程退出状态 exit code 7"), std::string::npos) << log();
  auto back = controls([](const Json& c) { return c["launch"] == "启动游戏"; });
  EXPECT_EQ(back["launch"], "启动游戏") << back.dump();
  step("window-back");

  // The services stopped: signed out, the sign-in fails with the launcher's own text.
  ASSERT_TRUE(click("#logoutButton"));
  auto out = controls([](const Json& c) { return c["login"] == true; });
  ASSERT_EQ(out["login"], true) << out.dump() << "\n" << log();
  for (const auto& t : demo_->tokens()) secret(t);
  demo_->kill();
  ASSERT_TRUE(type("#accinput", kDemoAccount));
  ASSERT_TRUE(type("#pwdinput", kDemoPassword));
  ASSERT_TRUE(click("#button-login"));
  const std::string text = translated("request_failed");
  auto label = wait_page(
      "const e = document.getElementById('login-error'); return {shown: getComputedStyle(e).display !== 'none', text: e.textContent};",
      [](const Json& l) { return l["shown"] == true; });
  EXPECT_EQ(label["text"], text) << label.dump() << "\n" << log();
  EXPECT_NE(label["text"], "request_failed");
  step("service-stopped");
  EXPECT_EQ(log().find("Failed to read translations file"), std::string::npos) << "the file lies beside the launcher";
}
