/*
 * Checks the format of a log line and what reaches the log file. The format tests call the
 * formatter directly with fixed times, while the file tests start the log in a scratch folder,
 * write records and read console.log back. The log is one shared state behind free functions, so a
 * test that has started it stops it again before its scratch folder goes away.
 */
#include "app/lib.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>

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
    // The process id keeps parallel test runs apart, and the counter keeps folders within one run
    // apart.
    path_ = fs::temp_directory_path() / ("launcher-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // An ended run with the same process id may have left this folder behind, and an old
    // console.log in it would spoil the size cases.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// A missing file reads as an empty string, so callers notice it only by checking the content.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// With n = 0 the file is still created, which sets "empty file" apart from "no file".
void write_bytes(const fs::path& p, std::size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << std::string(n, 'x');
}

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
  // A conversion to Shanghai time would give 08:00:00 here.
  EXPECT_EQ(log::format_line(0, "launcher_lib", log::Level::Info, "setup app"),
            "[1970-01-01][00:00:00][launcher_lib][INFO] setup app");
  // The last second of a leap day: one more and the date is 2024-03-01.
  EXPECT_EQ(log::format_line(1709251199, "launcher_lib::config", log::Level::Warn, "x"),
            "[2024-02-29][23:59:59][launcher_lib::config][WARN] x");
  EXPECT_EQ(log::format_line(253402300799, "t", log::Level::Error, ""), "[9999-12-31][23:59:59][t][ERROR] ");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LogLine, ErrorSuffixNamesTheFileWithBackslashes) {
  // The line number is taken from this statement, so edits above it don't break the test; the path
  // below is fixed text and must follow the file if it moves.
  auto where = std::source_location::current();
  auto suffix = log::location_suffix(where);
  EXPECT_EQ(suffix, " at tests\\unit\\log_test.cpp :" + std::to_string(where.line()));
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
    // Tests whether a size is given, not its value: 0 still writes a file.
    if (c.old_size) write_bytes(file, *c.old_size);
    ASSERT_TRUE(log::start(file_only(dir.path())).has_value());
    log::info("launcher_lib", "after start");
    auto text = read_all(file);   // each record reaches the file at once, without a flush
    // Stop before the assertions, as a failing ASSERT returns at once and would leave the log
    // running for the next case.
    log::stop();
    std::size_t kept = c.old_kept ? *c.old_size : 0;
    ASSERT_GE(text.size(), kept);
    EXPECT_EQ(text.substr(0, kept), std::string(kept, 'x'));
    // Searching from offset kept proves that the record was appended: after 40000 old bytes it may
    // not begin earlier.
    EXPECT_NE(text.find("[launcher_lib][INFO] after start\n", kept), std::string::npos);
  }
}

TEST(LogFile, WritesInfoAndAboveOnlyAndNothingBeforeStart) {
  TempDir dir;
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

  // Admits only three levels and the messages e, w and i, so a debug or trace record fails the
  // match.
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
  // The location suffix begins with " at ", so this shows that none was added.
  EXPECT_EQ(text.find(" at "), std::string::npos);
}
