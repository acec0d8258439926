// The launcher's update of itself in the real window: the page finds release
// 1.3.0 on the fake update server, the player confirms, the package downloads
// with its progress in the log and passes the signature check, the player
// confirms the restart, the fake installer runner receives the installer with
// the passive mode's arguments, and the launcher ends with exit code 0.
//
// It runs the launcher's test build, which trusts the key pair that the build
// made with minisign and asks the endpoint that the test names.
#include "support/gui.hpp"
#include "support/launcher.hpp"
#include "codec.hpp"
#include "tests/support/encoding.hpp"
#include "update_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

using namespace gui;
namespace fs = std::filesystem;

namespace {

// Ends the launcher when the test stops before the launcher ended by itself.
struct EndLauncher {
  const LauncherFolder& folder;
  ~EndLauncher() {
    if (!folder.script_exit_code() && fs::exists(folder.dir() / "launcher.pid")) ::kill(folder.script_pid(), SIGKILL);
  }
};

}  // namespace

using LauncherSelfUpdate = LauncherTest;

#ifndef UPDATE_TEST_LAUNCHER
// Without the minisign tool the build makes no key pair and no test build.
TEST_F(LauncherSelfUpdate, FindsDownloadsVerifiesAndHandsOverTheNewRelease) {
  GTEST_SKIP() << "minisign was not found when the tests were built";
}
#else
TEST_F(LauncherSelfUpdate, FindsDownloadsVerifiesAndHandsOverTheNewRelease) {
  // The package, signed with the test build's key.
  std::string package = "MZ";
  for (std::size_t i = 0; package.size() < 300 * 1024; ++i) package.push_back(static_cast<char>((i * 37 + 11) % 256));
  const fs::path package_file = folder_.dir() / "package.exe";
  testing_support::write_file(package_file, package);
  Child sign({MINISIGN_PROGRAM, "-S", "-s", UPDATE_TEST_SECRET_KEY, "-m", package_file.string(), "-x",
              package_file.string() + ".minisig", "-t", "Tessarine 1.3.0"},
             environment_with({}));
  ASSERT_EQ(sign.wait_exit(), 0) << sign.error_text();
  const std::string signature = testing_support::base64_text(testing_support::read_file(package_file.string() + ".minisig"));

  fakes::FakeUpdateServer server;
  const std::string path = "/PC/LauncherUpdater/Updater.json";
  server.set("/pkg/Tessarine-1.3.0-setup.exe", fakes::UpdateReply::package(package));
  server.set(path, fakes::UpdateReply::json(
                       {{"version", "1.3.0"},
                        {"notes", "新的启动器"},
                        {"pub_date", "2024-05-06T07:08:09Z"},
                        {"platforms",
                         {{"windows-x86_64",
                           {{"url", server.url("/pkg/Tessarine-1.3.0-setup.exe")}, {"signature", signature}}}}}}));

  const fs::path record = folder_.dir() / "runner.json";
  const fs::path tmp = folder_.dir() / "tmp";
  fs::create_directories(tmp);
  auto* driver = start_session(UPDATE_TEST_LAUNCHER,
                               {{"LAUNCHER_TEST_UPDATE_ENDPOINT", server.url(path)},
                                {"LAUNCHER_INSTALLER_RUNNER", FAKE_RUNNER_BINARY},
                                {"FAKE_RUNNER_RECORD", record.string()},
                                {"TMPDIR", tmp.string()}},
                               true);
  if (!driver) return;
  EndLauncher end_launcher{folder_};
  auto& wd = *driver;
  ASSERT_TRUE(page_when_loaded("return {state: document.readyState};")) << folder_.script_error_text();

  // The notice of the new release, with only its OK button.
  const std::string dialog = R"js(
    const p = document.getElementById('dialogPanel');
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    return {shown: p.style.display === 'block', title: document.getElementById('text-title').textContent,
            message: document.getElementById('text-message').textContent,
            ok: shown('btn-dialog-ok'), close: shown('btn-dialog-close')};)js";
  // Waits until the dialog shows `title`; answers what it shows.
  auto dialog_with = [&](const std::string& title) {
    Json shown;
    EXPECT_TRUE(eventually([&] {
      auto r = wd.execute(dialog);
      if (r) shown = *r;
      return r && (*r)["shown"] == true && (*r)["title"] == title;
    }, 60s)) << shown.dump() << "\n" << testing_support::read_file(folder_.log());
    return shown;
  };
  Json notice = dialog_with("更新提示");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(notice["message"], "更新说明：\r\n新的启动器");
  EXPECT_EQ(notice["ok"], true);
  EXPECT_EQ(notice["close"], false);
  keep_screenshot(wd, "self-update-notice.png");
  ASSERT_TRUE(wd.execute("document.getElementById('btn-dialog-ok').click(); return true;"));

  // The download's progress goes to the log; after the check the restart notice follows.
  Json restart = dialog_with("温馨提示");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(restart["message"], "立即重启并安装更新");
  EXPECT_EQ(restart["close"], false);
  const std::string size = std::to_string(package.size());
  const std::string log = testing_support::read_file(folder_.log());
  EXPECT_NE(log.find("开始下载，文件大小：" + size + " 字节"), std::string::npos) << log;
  EXPECT_NE(log.find("已下载：" + size + " / " + size), std::string::npos) << log;
  EXPECT_NE(log.find("下载完成"), std::string::npos) << log;
  keep_screenshot(wd, "self-update-restart.png");
  // The click ends the launcher, possibly before the script's answer got back
  // (even though the script returns first and clicks after), so the answer is
  // not checked: what follows shows that the click was made.
  (void)wd.execute("setTimeout(() => document.getElementById('btn-dialog-ok').click(), 0); return true;");

  // The installer reaches the runner, and the launcher ends with 0.
  ASSERT_TRUE(eventually([&] { return folder_.script_exit_code().has_value(); }, 60s))
      << testing_support::read_file(folder_.log());
  EXPECT_EQ(folder_.script_exit_code(), 0) << folder_.script_error_text();
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }, 20s));
  auto got = Json::parse(testing_support::read_file(record));
  ASSERT_TRUE(got["args"].is_array() && !got["args"].empty()) << got.dump();
  const fs::path installer = got["args"][0].get<std::string>();
  EXPECT_EQ(installer.filename(), "Tessarine-1.3.0-installer.exe");
  EXPECT_EQ(fs::canonical(installer.parent_path().parent_path()), fs::canonical(tmp));
  // The launcher's own arguments (the fixture's test mode first) follow "/ARGS".
  EXPECT_EQ(got["args"], (Json{installer.string(), "/P", "/R", "/UPDATE", "/ARGS", "start_mode=test",
                               "\"patch_url=http://127.0.0.1:9/\"", "--automation"}));
  EXPECT_EQ(got["installer"]["md5"], fakes::md5_hex_of(package)) << "the verified package reached the installer";
  EXPECT_EQ(server.requests("/pkg/Tessarine-1.3.0-setup.exe").size(), 1u);
}
#endif
