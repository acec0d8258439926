// The application context: the one process-wide record of who is signed in,
// which games run and how to reach the shell, with its getters and setters.
// Every operation locks it, copies a value in or out and unlocks; no caller
// holds a reference into it. What acts on the state lives with its part of the
// launcher: the sign-in storage in app/login/, the launches and the stopping
// of games in app/launcher/.
#pragma once

#include "app/account_records.hpp"
#include "app/running_games.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// A message to the running QR poll task. A poll-now message may carry the
// sending end of a reply channel on which the task answers when it takes the
// message; a task that has ended drops its queue, and with it that sending
// end, so the sender learns that nobody polls that code any more.
struct QrPollMessage {
  enum class Kind { PollNow, Stop };
  Kind kind = Kind::PollNow;
  rt::Sender<bool> taken;
};

// A running QR sign-in: its code, the sending end of the poll task's channel
// and the task's number (a task clears the slot only while it holds its own).
struct QrPollHandle {
  QrData data;
  rt::Sender<QrPollMessage> sender;
  std::uint64_t task = 0;
};

struct AppContext {
  std::optional<shell::AppHandle> app_handle;
  std::string default_game_name;
  std::string games_dir;
  std::vector<std::string> pending_launch_uris;
  std::optional<UserData> remembered_user;
  std::optional<UserLoginData> logged_in_user;
  std::optional<QrPollHandle> qr_poll;
  LaunchState launch_state;
};

AppContext snapshot_app_context();
std::optional<shell::AppHandle> get_app_handle();
void set_app_handle(shell::AppHandle handle);
LaunchState get_launch_state();
std::size_t running_game_count(const LaunchState& state);
std::optional<UserLoginData> get_logged_in_user();
void set_logged_in_user(UserLoginData user);
std::optional<QrPollHandle> qr_poll_sender();
void set_qr_poll_state(std::optional<QrPollHandle> handle);
// Asks the running QR poll task, if any, to stop (the QR sign-in's stop and
// the game launch).
rt::Task<void> stop_qr_polling();
void set_pending_launch_uris(std::vector<std::string> uris);
std::vector<std::string> take_pending_launch_uris();
void set_remembered_user(UserData user);
std::optional<UserData> get_remembered_user();
void set_real_name_fields(std::string is_cert, std::string birth_date, std::int32_t left_play_time, std::int32_t age,
                          std::int32_t is_adult);
void clear_user_state();

// Direct access for the few multi-field updates (held for one step only).
Guarded<AppContext>::Guard lock_app_context();

}  // namespace launcher
