/*
 * Turns a caught exception into a PanicInfo and passes it to one process-wide hook, printing to
 * standard error when none is set or the hook throws; the terminate handler reports the same way.
 */
#include "base/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace launcher {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& hook_slot() {
  static PanicHook h;
  return h;
}

void default_hook(const PanicInfo& info) {
  std::fprintf(stderr, "thread panicked at %s:%u:\n%s\n", info.file.c_str(), info.line,
               info.message ? info.message->c_str() : "Box<dyn Any>");
}

}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

PanicInfo panic_info(std::exception_ptr error, std::source_location where) {
  PanicInfo info{std::nullopt, where.file_name(), where.line()};
  if (!error) return info;
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    // Panic derives from std::runtime_error, so this clause must stand before the std::exception
    // one, or the panic's own location would be lost.
    info.message = p.what();
    info.file = p.file();
    info.line = p.line();
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
  }
  return info;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void report_panic(const PanicInfo& info) {
  PanicHook hook;
  {
    // Copied under the lock but called outside it, so a hook that itself calls set_panic_hook does
    // not deadlock.
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) {
    try {
      hook(info);
      return;
    } catch (...) {
    }
  }
  default_hook(info);
}

void report_panic(std::exception_ptr error, std::source_location where) { report_panic(panic_info(error, where)); }

namespace {
std::atomic<void (*)()> g_before_exit{nullptr};
}  // namespace

void install_terminate_handler(void (*before_exit)()) {
  g_before_exit = before_exit;
  std::set_terminate([] {
    if (auto e = std::current_exception()) report_panic(e, std::source_location::current());
    if (auto before = g_before_exit.load()) before();
    std::fflush(stderr);
    // _Exit runs no destructors or atexit handlers and need not flush streams, hence the fflush
    // before it.
    std::_Exit(101);
  });
}

}  // namespace launcher
