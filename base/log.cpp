#include "base/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace launcher::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Off)};
// What the fatal-signal handler may use: a descriptor of the log file of its
// own, whether standard output is a target, and the target's name.
std::atomic<int> g_signal_fd{-1};
std::atomic<bool> g_signal_stdout{false};
char g_signal_target[64] = "launcher_lib";
std::mutex g_sinks_mutex;
std::vector<std::shared_ptr<spdlog::sinks::sink>> g_sinks;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
  }
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
    auto line = format_line(secs, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                            from_spdlog(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

}  // namespace

std::string format_line(std::int64_t unix_seconds, std::string_view target, Level level, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
}

Outcome<void> start(const Settings& settings) {
  namespace fs = std::filesystem;
  auto path = settings.folder / (settings.file_name + ".log");
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto size = fs::file_size(path, ec);
    if (!ec && static_cast<unsigned __int128>(size) > settings.max_file_size) fs::remove(path, ec);
  }
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  try {
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false));
  } catch (const std::exception& e) {
    return fail(ErrorKind::Other, e.what());
  }
  if (settings.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  for (auto& s : sinks) {
    s->set_formatter(std::make_unique<LineFormatter>());
    s->set_level(spdlog::level::trace);
  }
  {
    std::lock_guard lock(g_sinks_mutex);
    g_sinks = std::move(sinks);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (int old = g_signal_fd.exchange(fd); old >= 0) ::close(old);
  g_signal_stdout = settings.to_stdout;
  g_level.store(static_cast<int>(settings.level));
  return {};
}

void stop() {
  g_level.store(static_cast<int>(Level::Off));
  if (int old = g_signal_fd.exchange(-1); old >= 0) ::close(old);
  std::lock_guard lock(g_sinks_mutex);
  for (auto& s : g_sinks) s->flush();
  g_sinks.clear();
}

Level max_level() { return static_cast<Level>(g_level.load()); }

void flush() {
  std::lock_guard lock(g_sinks_mutex);
  for (auto& s : g_sinks) s->flush();
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  std::lock_guard lock(g_sinks_mutex);
  for (auto& s : g_sinks) {
    try {
      s->log(msg);
      // Every record reaches the file at once: a launcher that is killed or
      // crashes keeps its last lines, and a reader of the file sees them.
      s->flush();
    } catch (...) {
      // A full disk or a closed standard output must not take the launcher down.
    }
  }
}

// ---- the fatal-signal line -----------------------------------------------------

namespace {

// Appends without allocating (the handler may run on a broken heap).
struct LineBuffer {
  char data[256];
  std::size_t size = 0;
  void add(const char* text) {
    while (*text && size < sizeof data) data[size++] = *text++;
  }
  void number(std::int64_t value, int width) {
    char digits[24];
    int n = 0;
    std::uint64_t v = value < 0 ? 0 : static_cast<std::uint64_t>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 20);
    while (n < width && n < 20) digits[n++] = '0';
    while (n > 0 && size < sizeof data) data[size++] = digits[--n];
  }
};

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

// The UTC date and time of `secs` by arithmetic alone (days to civil date).
void fill_signal_line(LineBuffer& line, int signal, std::int64_t secs) {
  std::int64_t days = secs / 86400, rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  line.add("[");
  line.number(year, 4);
  line.add("-");
  line.number(month, 2);
  line.add("-");
  line.number(day, 2);
  line.add("][");
  line.number(rest / 3600, 2);
  line.add(":");
  line.number(rest / 60 % 60, 2);
  line.add(":");
  line.number(rest % 60, 2);
  line.add("][");
  line.add(g_signal_target);
  line.add("][ERROR] 收到致命信号 ");
  line.add(signal_name(signal));
  line.add("，进程终止\n");
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Set by the first call of the handler: the line is written once per process.
std::atomic<bool> g_signal_line_written{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_fatal_signal(int signal) {
  const int saved_errno = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0 && !g_signal_line_written.exchange(true)) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    LineBuffer line;
    fill_signal_line(line, signal, now.tv_sec);
    write_all(fd, line.data, line.size);
    if (g_signal_stdout.load()) write_all(STDOUT_FILENO, line.data, line.size);
  }
  errno = saved_errno;
  // Another library's handler may have been installed after this one and call
  // it from its own: the kernel's reset on entry then applied to that handler,
  // not to this one. So the default action is put back here, whoever called,
  // and the signal, unblocked and raised again, ends the process.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t only {};
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
}

}  // namespace

std::string fatal_signal_line(int signal, std::int64_t unix_seconds) {
  LineBuffer line;
  fill_signal_line(line, signal, unix_seconds);
  return std::string(line.data, line.size);
}

void install_fatal_signal_line(std::string_view target) {
  std::size_t n = std::min(target.size(), sizeof g_signal_target - 1);
  std::memcpy(g_signal_target, target.data(), n);
  g_signal_target[n] = '\0';

  // A stack of its own for the handler on this thread, so that a stack
  // overflow can still be written about.
  static char* alternate = new char[64 * 1024];
  stack_t stack {};
  stack.ss_sp = alternate;
  stack.ss_size = 64 * 1024;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signal, &action, nullptr);
}

std::string location_suffix(std::source_location where) {
  std::string file = where.file_name();
  for (auto& c : file) {
    if (c == '/') c = '\\';
  }
  return fmt::format(" at {} :{}", file, where.line());
}

void error_at(std::string_view target, std::string_view message, std::source_location where) {
  if (!enabled(Level::Error)) return;
  std::string text(message);
  text += location_suffix(where);
  write(Level::Error, target, text);
}

}  // namespace launcher::log
