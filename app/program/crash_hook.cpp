// The crash hook: every panic is logged, queued for the report service and
// printed to standard error.
#include "app/program/lib.hpp"
#include "app/report.hpp"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace launcher {
namespace {

// The result starts with a line break because panic_report_text appends it straight to the
// message. An unset variable or exactly "0" gives the hint; any other value, such as "1" or
// "full", takes the trace.
std::string stack_trace_part() {
  const char* switch_value = std::getenv(kBacktraceVariable);
  if (!switch_value || std::strcmp(switch_value, "0") == 0)
    return fmt::format("\n堆栈跟踪已禁用，设置 {}=1 环境变量以启用", kBacktraceVariable);
  void* frames[128];
  int count = ::backtrace(frames, 128);
  if (count <= 0) return "\n堆栈跟踪不支持";
  std::string out = "\n堆栈跟踪:\n";
  // backtrace_symbols returns one malloc'd block, so a single free releases every string, or null
  // when memory runs out. The loop then prints the raw addresses, and free accepts the null.
  char** symbols = ::backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    out += fmt::format("{:>4}: {}\n", i, symbols ? symbols[i] : fmt::format("{}", frames[i]));
  }
  std::free(symbols);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::string panic_report_text(const PanicInfo& info) {
  return fmt::format("[PANIC] at {}:{}: {}{}", info.file, info.line, info.message ? *info.message : "Unknown panic",
                     stack_trace_part());
}

void panic_report_hook(const PanicInfo& info) {
  // Built once so that log, report and standard error carry the same text, with the trace taken on
  // the thread that runs the hook.
  auto text = panic_report_text(info);
  log_and_report("launcher_lib", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace launcher
