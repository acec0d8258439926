/*
 * Checks the text of a panic report: the location, the message, then either a captured trace or a
 * note on how to switch traces on. panic_info turns a caught exception into a PanicInfo, and
 * panic_report_text renders it. The trace switch is an environment variable shared by the whole
 * process, so each test sets or clears it before building a text.
 */
#include "app/program/lib.hpp"
#include "base/panic.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace launcher;

TEST(PanicReport, TextWithLocationMessageAndDisabledTraceNote) {
  ::unsetenv(kBacktraceVariable);
  PanicInfo info{"called `Option::unwrap()` on a `None` value", "app/cache.cpp", 42};
  EXPECT_EQ(panic_report_text(info),
            "[PANIC] at app/cache.cpp:42: called `Option::unwrap()` on a `None` value\n"
            "堆栈跟踪已禁用，设置 LAUNCHER_BACKTRACE=1 环境变量以启用");
  ::setenv(kBacktraceVariable, "0", 1);
  // A value of "0" counts as switched off, just like a missing variable.
  EXPECT_TRUE(panic_report_text(info).ends_with("LAUNCHER_BACKTRACE=1 环境变量以启用"));
  ::unsetenv(kBacktraceVariable);
}

TEST(PanicReport, PayloadThatIsNoTextIsUnknownPanic) {
  ::unsetenv(kBacktraceVariable);
  // An int carries neither a message nor a place, so the location passed here is the one reported.
  auto info = panic_info(std::make_exception_ptr(42), std::source_location::current());
  EXPECT_TRUE(panic_report_text(info).starts_with("[PANIC] at tests/unit/core/program/crash_hook_test.cpp:"));
  EXPECT_NE(panic_report_text(info).find(": Unknown panic\n"), std::string::npos);
}

TEST(PanicReport, OurPanicCarriesWhereItWasRaised) {
  ::unsetenv(kBacktraceVariable);
  unsigned line = 0;
  std::exception_ptr error;
  try {
    // The + 1 is for the panic on the very next line; keep the two lines together.
    line = std::source_location::current().line() + 1;
    panic("无法创建 logs 目录: Permission denied");
  } catch (...) {
    error = std::current_exception();
  }
  // The location passed here is only a fallback: the report must name the line of the panic
  // instead.
  auto text = panic_report_text(panic_info(error, std::source_location::current()));
  EXPECT_TRUE(text.starts_with("[PANIC] at tests/unit/core/program/crash_hook_test.cpp:" + std::to_string(line) +
                               ": 无法创建 logs 目录: Permission denied\n"))
      << text;
}

TEST(PanicReport, TraceSwitchedOnGivesTheCapturedTrace) {
  ::setenv(kBacktraceVariable, "1", 1);
  auto text = panic_report_text(PanicInfo{"boom", "app/lib.cpp", 7});
  ::unsetenv(kBacktraceVariable);
  EXPECT_TRUE(text.starts_with("[PANIC] at app/lib.cpp:7: boom\n堆栈跟踪:\n")) << text;
}
