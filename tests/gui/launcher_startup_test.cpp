// The real launcher's first steps: its log folder, the previous run's log, and
// the exit code of a start that cannot make its log folder.
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace gui;
namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

TEST(LauncherStartup, FirstStartCreatesTheLogFolder) {
  GUI_REQUIRE_DISPLAY();
  LauncherFolder folder;
  auto launcher = folder.start(LAUNCHER_BINARY);
  ASSERT_TRUE(launcher->wait_line("日志目录: " + (folder.dir() / "Logs").string(), 20s));
  ASSERT_TRUE(eventually([&] { return launcher->has_line("[launcher_lib][INFO] setup app"); }, 30s))
      << launcher->error_text();
  EXPECT_TRUE(fs::is_directory(folder.dir() / "Logs"));
  EXPECT_FALSE(fs::exists(folder.dir() / "Logs" / "console.prev.log"));
  auto log = read_file(folder.log());
  EXPECT_NE(log.find("[launcher_lib::report][INFO] 错误上报系统初始化\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[launcher_lib][INFO] setup app\n"), std::string::npos);
  launcher->stop();
}

TEST(LauncherStartup, PreviousLogMovesAsideAndTheNewOneStartsEmpty) {
  GUI_REQUIRE_DISPLAY();
  LauncherFolder folder;
  fs::create_directory(folder.dir() / "Logs");
  write_file(folder.log(), "the last run\n");
  write_file(folder.dir() / "Logs" / "console.prev.log", "the run before\n");
  auto launcher = folder.start(LAUNCHER_BINARY);
  ASSERT_TRUE(eventually([&] { return launcher->has_line("[launcher_lib][INFO] setup app"); }, 30s))
      << launcher->error_text();
  EXPECT_EQ(read_file(folder.dir() / "Logs" / "console.prev.log"), "the last run\n");
  auto log = read_file(folder.log());
  EXPECT_EQ(log.find("the last run"), std::string::npos);
  EXPECT_TRUE(log.starts_with("[")) << log;
  launcher->stop();
}

TEST(LauncherStartup, LogFolderThatCannotBeMadeEndsWith101) {
  LauncherFolder folder;
  write_file(folder.dir() / "Logs", "a file where the folder belongs");
  auto launcher = folder.start(LAUNCHER_BINARY);
  EXPECT_EQ(launcher->wait_exit(20s), 101);
  EXPECT_NE(launcher->error_text().find("无法创建 logs 目录"), std::string::npos) << launcher->error_text();
  EXPECT_TRUE(launcher->lines().empty());
}
