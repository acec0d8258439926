// The shell's warnings: standard error and the launcher's log. Warnings given
// before the log has started (a plug-in initialised before the log plug-in)
// are kept and written once it starts.
#include "base/log.hpp"
#include "shell/common/internal.hpp"

#include <cstdio>
#include <mutex>
#include <vector>

namespace shell::detail {

namespace {

constexpr std::size_t kKeptEarly = 32;

struct Early {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> lines;
};

Early& early() {
  static auto* e = new Early();
  return *e;
}

}  // namespace

void warn(std::string_view target, std::string_view text) {
  std::fprintf(stderr, "[%.*s][WARN] %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  auto& e = early();
  std::lock_guard lock(e.mutex);
  if (launcher::log::enabled(launcher::log::Level::Warn)) {
    launcher::log::write(launcher::log::Level::Warn, target, text);
  } else if (e.lines.size() < kKeptEarly) {
    e.lines.emplace_back(target, text);
  }
}

void log_started() {
  auto& e = early();
  std::lock_guard lock(e.mutex);
  for (const auto& [target, text] : e.lines) launcher::log::write(launcher::log::Level::Warn, target, text);
  e.lines.clear();
}

}  // namespace shell::detail
