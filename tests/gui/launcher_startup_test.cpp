// The real launcher's first steps: its log folder, the previous run's log, and
// the exit code of a start that cannot make its log folder_; and its end by a
// fatal signal with the web engine loaded.
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include <gtest/gtest.h>

#include <signal.h>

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

// The web engine installs handlers of its own for these signals after the
// launcher's and calls the launcher's from them: the process still ends by the
// signal, with the one line in its log.
TEST_F(LauncherStartup, AFatalSignalLeavesOneLineAndEndsTheLauncher) {
  GUI_REQUIRE_DISPLAY();
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& launcher = start();
    // The page has loaded and called in: the engine is up in the launcher.
    ASSERT_TRUE(eventually([&] { return launcher.has_line("[launcher_lib][INFO] info: native ready"); }, 60s))
        << launcher.error_text();
    ASSERT_EQ(::kill(launcher.pid(), c.signal), 0);
    EXPECT_EQ(launcher.wait_exit(10s), 128 + c.signal) << "the launcher did not end by the signal";
    launcher.stop();
    const std::string line = std::string("[launcher_lib][ERROR] 收到致命信号 ") + c.name + "，进程终止";
    const std::string log = read_file(folder_.log());
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << log.substr(0, 4000);
    EXPECT_EQ(launcher.count_lines(line), 1u);
  }
}
