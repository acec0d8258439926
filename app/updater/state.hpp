// The game files updater's process-wide state that the page, the main task and
// the update step share (its plain records are records.hpp).
#pragma once

#include "app/updater/records.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"

#include <atomic>
#include <string_view>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace launcher {

extern Guarded<AppUpdateInfo> UPDATE_INFO;
extern Guarded<std::optional<rt::Sender<bool>>> UPDATE_TRIGGER;
// The page's download state (1 pauses the downloads), read and stored like an
// atomic value; each store also sets the switch the downloads wait on while
// they are paused, which is on while the state is 1.
class DownloadState {
 public:
  std::int32_t load() const { return value_.load(); }
  void store(std::int32_t state);
  DownloadState& operator=(std::int32_t state) {
    store(state);
    return *this;
  }
  // On while the page has the downloads paused.
  std::shared_ptr<const rt::Switch> paused() const { return paused_; }

 private:
  std::mutex mutex_;   // keeps the value and the switch in step
  std::atomic<std::int32_t> value_{0};
  std::shared_ptr<rt::Switch> paused_ = std::make_shared<rt::Switch>(false);
};

extern DownloadState DOWNLOAD_STATE;
extern std::atomic<bool> FRONTEND_STARTED;
extern std::atomic<bool> APP_READY;

// "Version { main: 1, sub: 2, res_version: 3 }", the form of a version in logs.
std::string fmt_version_debug(const Version& version);

// The compact JSON text of the record: total_size, update_state, game,
// version {main, sub, res_version}, and state (the current DOWNLOAD_STATE).
std::string serialize_app_update_info(const AppUpdateInfo& info);

// Sends "on_game_update_info" with the record's JSON text to the page (nothing
// without an application handle) and keeps it for get_update_records; a failed
// emit is logged and reported. The caller may hold the UPDATE_INFO lock.
void emit_game_update_info(const AppUpdateInfo& info);

// Sends "game_check_failed" with the JSON text {"error":"...","kind":"..."}
// to the page: a check, or the update step's comparison, could not read the
// game file server's version or list; `error` is the player's words and
// `kind` their key (failure_words.hpp). Nothing without an application
// handle; a failed emit is logged and reported. The update record stays as
// it was; the event is kept for get_update_records until a check answers.
void emit_game_check_failed(std::string_view error, std::string_view kind);

// "main.sub.res_version": at most three signed 32-bit decimal pieces (missing
// ones are 0, later ones ignored); the first piece that is not a number is the
// error. No trimming.
Outcome<Version> parse_version(std::string_view text);

// ---- the page's synchronous updater commands ----------------------------------

// The JSON text of UPDATE_INFO; never fails and starts nothing.
std::string get_update_info();
// With something to download: sets the request flag, forgets that the
// automatic retries had stopped and wakes the main task (or, before the main
// task listens, logs and reports "启动器还未初始化").
void start_update_app();
// Stores the value in DOWNLOAD_STATE (1 pauses the downloads) and sends the
// record to the page.
void set_download_state(std::int32_t state);
// The page is set up (any value but 0) or not (0).
void set_app_state(std::int32_t state);
bool is_app_ready();

}  // namespace launcher
