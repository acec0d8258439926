#include "base/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace launcher::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::Off)};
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

std::expected<void, std::string> start(const Settings& settings) {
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
    return std::unexpected(std::string(e.what()));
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
  g_level.store(static_cast<int>(settings.level));
  return {};
}

void stop() {
  g_level.store(static_cast<int>(Level::Off));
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
