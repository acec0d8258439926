// The game files updater's process-wide state that the page, the main task and
// the update step share.
#pragma once

#include "app/runtime.hpp"
#include "app/sync.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

struct Version {
  std::int32_t main = 0;
  std::int32_t sub = 0;
  std::int32_t res_version = 0;
  bool operator==(const Version&) const = default;
};

struct FileInfo {
  std::string file_name;
  std::string origin_name;
  std::string md5;
  std::uint64_t file_size = 0;
  std::uint64_t origin_size = 0;
  std::int32_t flag = 0;
  bool operator==(const FileInfo&) const = default;
};

struct ListFile {
  std::vector<FileInfo> files;
};

struct AppUpdateInfo {
  std::uint64_t total_size = 0;
  std::int32_t update_state = 0;
  std::string game;
  Version version;
  // not serialised
  std::string games_dir;
  std::string base_url;
  std::vector<FileInfo> pending_files;
  bool update_requested = false;
};

extern Guarded<AppUpdateInfo> UPDATE_INFO;
extern Guarded<std::optional<rt::Sender<bool>>> UPDATE_TRIGGER;
extern std::atomic<std::int32_t> DOWNLOAD_STATE;
extern std::atomic<bool> FRONTEND_STARTED;
extern std::atomic<bool> APP_READY;

}  // namespace launcher
