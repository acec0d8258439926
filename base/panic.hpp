// Panics: fatal errors of a thread or task. A panic is an exception of type
// `Panic` that carries the source location where it was raised. It is caught at
// task boundaries (rt::spawn), in `run` and by the terminate handler, and each
// catch hands it to the crash hook.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace launcher {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message, std::source_location where = std::source_location::current())
      : std::runtime_error(message), file_(where.file_name()), line_(where.line()) {}
  const std::string& file() const { return file_; }
  unsigned line() const { return line_; }

 private:
  std::string file_;
  unsigned line_;
};

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// What the crash hook is told about one panic.
struct PanicInfo {
  std::optional<std::string> message;  // empty when the payload was not a text
  std::string file;
  unsigned line = 0;
};

// Builds the panic information of a caught exception. Our own `Panic` gives its
// own location; any other exception is located where it was caught (`where`).
PanicInfo panic_info(std::exception_ptr error, std::source_location where);

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process's panic hook. Until a hook is set the default one prints
// "thread panicked at FILE:LINE:" and the message to standard error.
void set_panic_hook(PanicHook hook);

// Hands one panic to the current hook.
void report_panic(const PanicInfo& info);
void report_panic(std::exception_ptr error, std::source_location where);

// Installs a std::terminate handler that reports the active exception (if any)
// through the hook, runs `before_exit` (when given) and ends the process with
// exit code 101.
void install_terminate_handler(void (*before_exit)() = nullptr);

}  // namespace launcher
