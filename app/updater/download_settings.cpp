/*
 * Keeps one process-wide settings record behind a lock; each reader gets its own copy.
 */
#include "app/updater/download_settings.hpp"

#include "base/sync.hpp"

#include <utility>

namespace launcher {
namespace {

Guarded<DownloadSettings>& settings_in_force() {
  // Built on the first call, so initialization order across files doesn't matter.
  static Guarded<DownloadSettings> settings;
  return settings;
}

}  // namespace

void start_download_settings(DownloadSettings settings) { *settings_in_force().lock() = std::move(settings); }

DownloadSettings download_settings() { return *settings_in_force().lock(); }

}  // namespace launcher
