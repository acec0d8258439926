// The launcher's log: records with a target (the module path, such as
// "launcher_lib::report") and a level, written as
//   [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message
// in UTC to "Logs/console.log" and to standard output. Until `start` runs the
// log is off and every record is dropped.
#pragma once

#include "base/error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace launcher::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Settings {
  std::filesystem::path folder;               // the log folder
  std::string file_name = "console";          // file is folder / (file_name + ".log")
  unsigned __int128 max_file_size = 40000;    // an older, larger file is deleted at start
  Level level = Level::Info;                  // records above this level are dropped
  bool to_stdout = true;                      // second target: standard output
};

// Opens the targets and becomes the process's logger (keep-one rotation: an
// existing file larger than max_file_size is deleted first, else appended to).
Outcome<void> start(const Settings& settings);

// Turns the log off again and closes the file (used by tests).
void stop();

// The level that records must not exceed to be written; Off before `start`.
Level max_level();
inline bool enabled(Level level) { return level != Level::Off && static_cast<int>(level) <= static_cast<int>(max_level()); }

// Writes everything recorded so far to both targets.
void flush();

void write(Level level, std::string_view target, std::string_view message);

// From now on a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) writes
// one error line under `target` to the log's file and standard output, such as
//   [2024-05-01][12:00:00][launcher_lib][ERROR] 收到致命信号 SIGSEGV，进程终止
// before the signal ends the process as it would have. The line is written
// once per process; the handler then puts the signal's default action back
// itself, unblocks it and raises it again, so that the process ends by that
// signal also when another library's handler (installed later) calls this one.
// The handler only calls async-signal-safe functions and runs on a stack of its
// own on the calling thread (so that a stack overflow there is still written).
// Nothing is written while the log is off.
void install_fatal_signal_line(std::string_view target);

// The line the handler writes for `signal` at `unix_seconds`, line feed
// included (the same code, exposed for tests).
std::string fatal_signal_line(int signal, std::int64_t unix_seconds);

// One formatted line, without the line feed (exposed for tests).
std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level, std::string_view message);

// " at app\\report.cpp :42": the suffix of an error record that is also reported.
std::string location_suffix(std::source_location where);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

// An error record with the location suffix: "message at app\file.cpp :line".
void error_at(std::string_view target, std::string_view message,
              std::source_location where = std::source_location::current());

}  // namespace launcher::log
