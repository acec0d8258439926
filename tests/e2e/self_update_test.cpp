// The launcher updates itself against the demo world: the patch service names
// the demo's update server, which offers release 1.3.0 signed with the key
// that the launcher's test build trusts; the player confirms twice, the
// package reaches the fake installer runner with the passive mode's
// arguments, and the launcher ends with exit code 0.
#include "support/demo_world.hpp"

#include "codec.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace e2e;

using SelfUpdate = Journey;

// Walks through two dialogs in the page, then checks the launcher's exit code and what the runner
// recorded. The order is fixed: each confirmation brings the next stage, and the record is read
// after the launcher has ended.
TEST_F(SelfUpdate, ReleaseOneThreeIsHandedToTheRunnerAndTheLauncherEnds) {
#if !defined(UPDATE_TEST_LAUNCHER)
  GTEST_SKIP() << "the launcher's test build with the update test key is not built (no minisign)";
#else
  auto* demo = start_demo({.more = {"--self-update", "--update-key", UPDATE_TEST_SECRET_KEY}});
  ASSERT_TRUE(demo);
  const fs::path record = folder_.dir() / "runner.json";
  const fs::path tmp = folder_.dir() / "tmp";
  fs::create_directories(tmp);
  // The wrapper script exports these pairs before it runs the program. The argument true makes
  // that script write the file exit-code, which the end of this test polls for.
  auto* wd = start_launcher({}, {{"LAUNCHER_TEST_UPDATE_ENDPOINT", demo->url("update_url")},
                                 {"LAUNCHER_INSTALLER_RUNNER", FAKE_RUNNER_BINARY},
                                 {"FAKE_RUNNER_RECORD", record.string()},
                                 {"TMPDIR", tmp.string()}},
                            true, UPDATE_TEST_LAUNCHER);
  ASSERT_TRUE(wd);
  // Both questions appear in the same panel, so the title tells them apart, and the display check
  // keeps text in a hidden panel from counting.
  const std::string dialog = R"js(
    const p = document.getElementById('dialogPanel');
    return {shown: p.style.display === 'block', title: document.getElementById('text-title').textContent,
            message: document.getElementById('text-message').textContent};)js";
  // At the time limit this returns the last state seen and does not fail, so each caller asserts
  // the title itself.
  auto dialog_with = [&](const std::string& title) {
    return wait_page(dialog, [&](const Json& d) { return d["shown"] == true && d["title"] == title; }, 90s);
  };

  auto notice = dialog_with("更新提示");
  ASSERT_EQ(notice["title"], "更新提示") << notice.dump() << "\n" << log();
  EXPECT_NE(notice["message"].get<std::string>().find("演示用的新启动器"), std::string::npos) << notice.dump();
  step("update-offered");
  ASSERT_TRUE(wd->execute("document.getElementById('btn-dialog-ok').click(); return true;"));

  auto restart = dialog_with("温馨提示");
  ASSERT_EQ(restart["title"], "温馨提示") << restart.dump() << "\n" << log();
  // The picture is taken before the click, because the launcher ends after it. The click runs from
  // a timer so that the script call can return first, and its result is dropped since the session
  // may end meanwhile.
  step("verified-restart-asked");
  (void)wd->execute("setTimeout(() => document.getElementById('btn-dialog-ok').click(), 0); return true;");

  // Empty until the file exists. The wrapper moves a finished file into place, so a file that
  // exists holds the whole number.
  auto exit_code = [&]() -> std::optional<int> {
    if (!fs::exists(folder_.dir() / "exit-code")) return std::nullopt;
    return std::atoi(testing_support::read_file(folder_.dir() / "exit-code").c_str());
  };
  ASSERT_TRUE(gui::eventually([&] { return exit_code().has_value(); }, 60s)) << log();
  EXPECT_EQ(exit_code(), 0) << folder_.script_error_text();
  // The exit code does not prove that the runner has written its record yet, so the record gets a
  // wait of its own.
  ASSERT_TRUE(gui::eventually([&] { return fs::exists(record); }, 20s));
  auto got = Json::parse(testing_support::read_file(record));
  ASSERT_TRUE(got["args"].is_array() && got["args"].size() >= 5) << got.dump();
  EXPECT_EQ(fs::path(got["args"][0].get<std::string>()).filename(), "Tessarine-1.3.0-installer.exe");
  EXPECT_EQ(got["args"][1], "/P");
  // The demo's package and the file handed over have different names, so their contents are
  // compared by digest.
  const std::string package = testing_support::read_file(folder_.dir() / "demo" / "update" / "Tessarine-1.3.0-setup.exe");
  EXPECT_EQ(got["installer"]["md5"], fakes::md5_hex_of(package)) << "the signed package reached the installer";
#endif
}
