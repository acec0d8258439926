// The real launcher's first steps: its log folder, the previous run's log, and
// the exit code of a start that cannot make its log folder.
#include "support/demo.hpp"
#include "support/gui.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace gui;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct Folder {
  fs::path dir;
  fs::path runtime;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "launcher-start-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    runtime = dir / ".run";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::unique_ptr<Child> start() const {
    return std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "cd '" + dir.string() + "' && exec '" + LAUNCHER_BINARY + "'"},
        environment_with(shell_environment({{"XDG_RUNTIME_DIR", runtime.string()}})));
  }
};

bool has_line_with(const Child& c, const std::string& text) {
  for (const auto& l : c.lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(LauncherStartup, FirstStartCreatesTheLogFolder) {
  GUI_REQUIRE_DISPLAY();
  Folder folder;
  auto launcher = folder.start();
  ASSERT_TRUE(launcher->wait_line("日志目录: " + (folder.dir / "Logs").string(), 20s));
  ASSERT_TRUE(eventually([&] { return has_line_with(*launcher, "[launcher_lib][INFO] setup app"); }, 30s))
      << launcher->error_text();
  EXPECT_TRUE(fs::is_directory(folder.dir / "Logs"));
  EXPECT_FALSE(fs::exists(folder.dir / "Logs" / "console.prev.log"));
  auto log = read_all(folder.dir / "Logs" / "console.log");
  EXPECT_NE(log.find("[launcher_lib::report][INFO] 错误上报系统初始化\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[launcher_lib][INFO] setup app\n"), std::string::npos);
  launcher->stop();
}

TEST(LauncherStartup, PreviousLogMovesAsideAndTheNewOneStartsEmpty) {
  GUI_REQUIRE_DISPLAY();
  Folder folder;
  fs::create_directory(folder.dir / "Logs");
  write_text(folder.dir / "Logs" / "console.log", "the last run\n");
  write_text(folder.dir / "Logs" / "console.prev.log", "the run before\n");
  auto launcher = folder.start();
  ASSERT_TRUE(eventually([&] { return has_line_with(*launcher, "[launcher_lib][INFO] setup app"); }, 30s))
      << launcher->error_text();
  EXPECT_EQ(read_all(folder.dir / "Logs" / "console.prev.log"), "the last run\n");
  auto log = read_all(folder.dir / "Logs" / "console.log");
  EXPECT_EQ(log.find("the last run"), std::string::npos);
  EXPECT_TRUE(log.starts_with("[")) << log;
  launcher->stop();
}

TEST(LauncherStartup, LogFolderThatCannotBeMadeEndsWith101) {
  Folder folder;
  write_text(folder.dir / "Logs", "a file where the folder belongs");
  auto launcher = folder.start();
  EXPECT_EQ(launcher->wait_exit(20s), 101);
  EXPECT_NE(launcher->error_text().find("无法创建 logs 目录"), std::string::npos) << launcher->error_text();
  EXPECT_TRUE(launcher->lines().empty());
}
