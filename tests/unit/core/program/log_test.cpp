/*
 * Checks the format of log lines, what happens to the log file at start and while writing, and the
 * line left by a fatal signal. The file tests start the log in a fresh folder, write records and
 * read console.log back. The log is shared by the whole process, so each of them stops it again
 * before the next one starts. The signal test runs this program a second time as a child that dies
 * on purpose, and the parent then reads the child's log.
 */
#include "app/program/lib.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

using namespace launcher;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    // The process id keeps test programs that run at the same time apart, the counter the folders
    // within one of them. A folder left by an earlier process with the same id is cleared first.
    path_ = fs::temp_directory_path() / ("launcher-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Reads in binary, so sizes match what was written. A file that cannot be opened gives an empty
// text, which the checks then report.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// With n = 0 this still creates the file, which the "empty file" case needs.
void write_bytes(const fs::path& p, std::size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << std::string(n, 'x');
}

// Takes the program's own settings and turns off only the console output, so the tests run against
// the size limit and level the program uses.
log::Settings file_only(const fs::path& folder) {
  auto s = log_settings(folder);
  s.to_stdout = false;
  return s;
}

}  // namespace

TEST(LogLine, FormatIsDateTimeTargetLevelThenMessageInUtc) {
  // Whatever the local time zone says, the stamp is UTC.
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  EXPECT_EQ(log::format_line(0, "launcher_lib", log::Level::Info, "setup app"),
            "[1970-01-01][00:00:00][launcher_lib][INFO] setup app");
  // The last second of a leap day. With the zone set above, local time would already show 1 March.
  EXPECT_EQ(log::format_line(1709251199, "launcher_lib::config", log::Level::Warn, "x"),
            "[2024-02-29][23:59:59][launcher_lib::config][WARN] x");
  // The space after the level stays even when the message is empty.
  EXPECT_EQ(log::format_line(253402300799, "t", log::Level::Error, ""), "[9999-12-31][23:59:59][t][ERROR] ");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LogLine, ErrorSuffixNamesTheFileWithBackslashes) {
  // The location is that of this line, and its number goes into the expected text below. The
  // suffix has a space before the colon.
  auto where = std::source_location::current();
  auto suffix = log::location_suffix(where);
  EXPECT_EQ(suffix, " at tests\\unit\\core\\program\\log_test.cpp :" + std::to_string(where.line()));
}

TEST(LogFile, KeepOneRuleAtStart) {
  struct Case {
    const char* name;
    std::optional<std::size_t> old_size;
    bool old_kept;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"empty file", 0, true},
      {"exactly the limit", 40000, true},
      {"one byte over", 40001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.path() / "console.log";
    // Tests whether there is a size at all, not whether it is zero: size 0 must create an empty
    // file, and no size must create none.
    if (c.old_size) write_bytes(file, *c.old_size);
    ASSERT_TRUE(log::start(file_only(dir.path())).has_value());
    log::info("launcher_lib", "after start");
    auto text = read_all(file);   // each record reaches the file at once, without a flush
    log::stop();
    // An old file of up to 40000 bytes stays and new records are appended; at 40001 it is not
    // kept. The size is judged at start, so the record written afterwards does not count towards
    // it.
    std::size_t kept = c.old_kept ? *c.old_size : 0;
    ASSERT_GE(text.size(), kept);
    EXPECT_EQ(text.substr(0, kept), std::string(kept, 'x'));
    // Searching from the end of the kept bytes shows that the new record was added after them.
    EXPECT_NE(text.find("[launcher_lib][INFO] after start\n", kept), std::string::npos);
  }
}

TEST(LogFile, WritesInfoAndAboveOnlyAndNothingBeforeStart) {
  TempDir dir;
  // There is no log yet, so this record is dropped, not held back until the start; the last check
  // of the test looks for it.
  log::info("launcher_lib", "before start");
  ASSERT_TRUE(log::start(file_only(dir.path())).has_value());
  log::error("launcher_lib", "e");
  log::warn("launcher_lib", "w");
  log::info("launcher_lib", "i");
  log::debug("launcher_lib::window", "d");
  log::write(log::Level::Trace, "launcher_lib", "t");
  log::flush();
  auto text = read_all(dir.path() / "console.log");
  log::stop();

  // The message part accepts only e, w and i, so a debug or trace line that got into the file
  // would fail the match.
  std::regex line(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[launcher_lib\]\[(ERROR|WARN|INFO)\] [ewi]$)");
  std::istringstream lines(text);
  std::string l;
  std::vector<std::string> levels;
  while (std::getline(lines, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    levels.push_back(m[1]);
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"ERROR", "WARN", "INFO"}));
  EXPECT_EQ(text.find("before start"), std::string::npos);
}

TEST(LogErrorWith, LogsContextAndErrorAndHandsItBack) {
  TempDir dir;
  ASSERT_TRUE(log::start(file_only(dir.path())).has_value());
  auto error = std::make_error_code(std::errc::no_such_file_or_directory);
  auto back = log_error_with("rename fail", error);
  log::stop();
  EXPECT_EQ(back, error);
  auto text = read_all(dir.path() / "console.log");
  EXPECT_NE(text.find("[launcher_lib][ERROR] rename fail: " + error.message() + "\n"), std::string::npos);
  // The location suffix begins with " at ", so its absence shows that this helper logs without
  // one.
  EXPECT_EQ(text.find(" at "), std::string::npos);
}

// ---- the line of a fatal signal ----------------------------------------------

namespace {

// Finds the helper's own arguments among those of the test program. The 3 counts the two dashes
// and the equals sign: "--die=null" gives "null". A missing argument gives an empty text.
std::string arg_value(const std::string& name) {
  for (const auto& a : testing::internal::GetArgvs())
    if (a.starts_with("--" + name + "=")) return a.substr(name.size() + 3);
  return {};
}

// How a helper process dies, by its role. The bad pointer is meant: the
// undefined-behaviour checks of a sanitizer build let it reach the signal.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void die(const std::string& how) {
  if (how == "abort") std::abort();
  if (how == "null") {
    // Volatile makes the compiler keep the write.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (how == "overflow") {
    // Unbounded recursion: the stack runs out.
    struct Deep {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
      static int down(int n) {
        // Writing to the array, and reading it after the call returns, keeps each frame on the
        // stack. Without that the recursion could be turned into a loop that never runs out of
        // stack.
        volatile char pad[1024];
        pad[0] = static_cast<char>(n);
        return down(n + 1) + pad[0];
      }
#pragma GCC diagnostic pop
    };
    Deep::down(0);
  }
  // Reached only when nothing above ended the process. The exit codes tell the failures apart: 3
  // for this, 4 when the log did not start, 5 when the program could not be run again. The parent
  // prints the raw wait status, where code 3 shows as 768.
  std::_Exit(3);
}

}  // namespace

TEST(FatalSignalHelper, Main) {
  const std::string how = arg_value("die");
  // In an ordinary run there is no such argument, so the test skips itself instead of killing the
  // whole program.
  if (how.empty()) GTEST_SKIP() << "runs only as a helper process";
  log::Settings s;
  s.folder = arg_value("folder");
  s.to_stdout = false;
  if (!log::start(s)) std::_Exit(4);
  log::install_fatal_signal_line("launcher_lib");
  // Gives the parent proof that the log was working before the signal came.
  log::info("launcher_lib", "before the crash");
  die(how);
}

// The handler's own date arithmetic gives the log's line format.
TEST(FatalSignal, LineHasTheLogFormat) {
  // The times sit where date arithmetic goes wrong most easily: the epoch, the leap days of 2000
  // and 2024, the last second of 1999 and the first of 2100.
  for (std::int64_t t : {0LL, 951782400LL, 1709164800LL, 1709251199LL, 946684799LL, 4102444800LL, 1714564800LL}) {
    SCOPED_TRACE(t);
    // The signal's line brings its own line end, which format_line leaves out.
    EXPECT_EQ(log::fatal_signal_line(SIGSEGV, t), log::format_line(t, "launcher_lib", log::Level::Error,
                                                                   "收到致命信号 SIGSEGV，进程终止") + "\n");
  }
  EXPECT_NE(log::fatal_signal_line(SIGABRT, 0).find("收到致命信号 SIGABRT"), std::string::npos);
}

// A process that dies of a signal (an abort, a bad pointer, a stack overflow)
// leaves that one line in its log and still dies of the signal.
TEST(FatalSignal, LeavesOneLineInTheLogAndStillDies) {
  // The path of the running program itself, so the child can be started whatever name or folder
  // this one was called from.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* how;
    int signal;
    const char* name;
  } cases[] = {{"abort", SIGABRT, "SIGABRT"}, {"null", SIGSEGV, "SIGSEGV"}, {"overflow", SIGSEGV, "SIGSEGV"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    // Built before the fork, so the child has nothing left to do but replace itself with the new
    // program.
    const std::string die = std::string("--die=") + c.how, folder = "--folder=" + dir.path().string();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=FatalSignalHelper.Main", die.c_str(), folder.c_str(),
              static_cast<char*>(nullptr));
      // Reached only if execl fails. _Exit ends the child at once, without running the exit
      // handlers it copied from the parent.
      std::_Exit(5);
    }
    int status = 0;
    // Waits for the child to end, so its log is complete when it is read below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    const std::string text = read_all(dir.path() / "console.log");
    EXPECT_NE(text.find("[launcher_lib][INFO] before the crash\n"), std::string::npos) << text;
    const std::string line = std::string("[launcher_lib][ERROR] 收到致命信号 ") + c.name + "，进程终止\n";
    auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    // Looks for a second copy after the first. If the line is missing altogether, at + 1 wraps to
    // 0 and this check holds, so only the one above fails.
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "written twice:\n" << text;
  }
}
