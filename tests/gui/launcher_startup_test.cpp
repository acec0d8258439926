// The real launcher's first steps: its log folder, the previous run's log, and
// the exit code of a start that cannot make its log folder_.
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace gui;
namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

using LauncherStartup = LauncherTest;

TEST_F(LauncherStartup, FirstStartCreatesTheLogFolder) {
  GUI_REQUIRE_DISPLAY();
  auto& launcher = start();
  ASSERT_TRUE(launcher.wait_line("日志目录: " + (folder_.dir() / "Logs").string(), 20s));
  ASSERT_TRUE(eventually([&] { return launcher.has_line("[launcher_lib][INFO] setup app"); }, 30s))
      << launcher.error_text();
  EXPECT_TRUE(fs::is_directory(folder_.dir() / "Logs"));
  EXPECT_FALSE(fs::exists(folder_.dir() / "Logs" / "console.prev.log"));
  auto log = read_file(folder_.log());
  EXPECT_NE(log.find("[launcher_lib::report][INFO] 错误上报系统初始化\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[launcher_lib][INFO] setup app\n"), std::string::npos);
  launcher.stop();
}

TEST_F(LauncherStartup, PreviousLogMovesAsideAndTheNewOneStartsEmpty) {
  GUI_REQUIRE_DISPLAY();
  fs::create_directory(folder_.dir() / "Logs");
  write_file(folder_.log(), "the last run\n");
  write_file(folder_.dir() / "Logs" / "console.prev.log", "the run before\n");
  auto& launcher = start();
  ASSERT_TRUE(eventually([&] { return launcher.has_line("[launcher_lib][INFO] setup app"); }, 30s))
      << launcher.error_text();
  EXPECT_EQ(read_file(folder_.dir() / "Logs" / "console.prev.log"), "the last run\n");
  auto log = read_file(folder_.log());
  EXPECT_EQ(log.find("the last run"), std::string::npos);
  EXPECT_TRUE(log.starts_with("[")) << log;
  launcher.stop();
}

TEST_F(LauncherStartup, LogFolderThatCannotBeMadeEndsWith101) {
  write_file(folder_.dir() / "Logs", "a file where the folder belongs");
  auto& launcher = start();
  EXPECT_EQ(launcher.wait_exit(20s), 101);
  EXPECT_NE(launcher.error_text().find("无法创建 logs 目录"), std::string::npos) << launcher.error_text();
  EXPECT_TRUE(launcher.lines().empty());
}
