// The game files updater's process-wide state that the page, the main task and
// the update step share.
#pragma once

#include "base/runtime.hpp"
#include "base/sync.hpp"

#include <atomic>
#include <expected>
#include <string_view>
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

// "Version { main: 1, sub: 2, res_version: 3 }", the form of a version in logs.
std::string fmt_version_debug(const Version& version);

// The compact JSON text of the record: total_size, update_state, game,
// version {main, sub, res_version}, and state (the current DOWNLOAD_STATE).
std::string serialize_app_update_info(const AppUpdateInfo& info);

// Sends "on_game_update_info" with the record's JSON text to the page (nothing
// without an application handle); a failed emit is logged and reported. The
// caller may hold the UPDATE_INFO lock.
void emit_game_update_info(const AppUpdateInfo& info);

// "main.sub.res_version": at most three signed 32-bit decimal pieces (missing
// ones are 0, later ones ignored); the first piece that is not a number is the
// error. No trimming.
std::expected<Version, std::string> parse_version(std::string_view text);

// ---- the page's synchronous updater commands ----------------------------------

// The JSON text of UPDATE_INFO; never fails and starts nothing.
std::string get_update_info();
// With something to download: sets the request flag and wakes the main task
// (or, before the main task listens, logs and reports "启动器还未初始化").
void start_update_app();
// Stores the value in DOWNLOAD_STATE (1 pauses the downloads) and sends the
// record to the page.
void set_download_state(std::int32_t state);
// The page is set up (any value but 0) or not (0).
void set_app_state(std::int32_t state);
bool is_app_ready();

}  // namespace launcher
