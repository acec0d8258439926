// The application context: the one process-wide record of who is signed in,
// which games run and how to reach the shell. Every operation locks it, copies
// a value in or out and unlocks; no caller holds a reference into it.
#pragma once

#include "app/launcher/game.hpp"
#include "app/login/records.hpp"
#include "app/runtime.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

enum class QrPollMessage { PollNow, Stop };

// A running QR sign-in: its code and the sending end of the poll task's channel.
struct QrPollHandle {
  QrData data;
  rt::Sender<QrPollMessage> sender;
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

// The process's current directory at the first call, as text ("" when unreadable).
std::string working_dir();

AppContext snapshot_app_context();
std::optional<shell::AppHandle> get_app_handle();
void set_app_handle(shell::AppHandle handle);
LaunchState get_launch_state();
std::size_t running_game_count(const LaunchState& state);
std::optional<UserLoginData> get_logged_in_user();
std::optional<QrPollHandle> qr_poll_sender();
void set_qr_poll_state(std::optional<QrPollHandle> handle);
void set_pending_launch_uris(std::vector<std::string> uris);
std::vector<std::string> take_pending_launch_uris();
void set_remembered_user(UserData user);
std::optional<UserData> get_remembered_user();
void set_real_name_fields(std::string is_cert, std::string birth_date, std::int32_t left_play_time, std::int32_t age,
                          std::int32_t is_adult);
void clear_user_state();

// Direct access for the few multi-field updates (held for one step only).
Guarded<AppContext>::Guard lock_app_context();

// ---- signed-in user, pending launches and running games -------------------

// Records a successful sign-in: the token under "USER_INFO" (protected), the
// record as the signed-in user, and starts a launch that waited for sign-in.
void store_user_info(UserLoginData user);

// Puts the sign-in remembered in the settings cache into the context.
void load_remembered_user();

// Starts the default game with extra arguments (the launch itself belongs to the
// game launcher).
rt::Task<std::expected<std::string, std::string>> launch_default_game(shell::Window window,
                                                                        std::vector<std::string> ext_args);

// What a list of pending launch entries asks for: the game id of the last entry
// "game_id=N" whose N is an unsigned 32-bit decimal number (an optional "+",
// digits only) and the other entries as extra arguments; without such an id,
// no game id and the whole list as extra arguments.
struct PendingLaunch {
  std::optional<std::uint32_t> game_id;
  std::vector<std::string> ext_args;
  bool operator==(const PendingLaunch&) const = default;
};
PendingLaunch plan_pending_launch(const std::vector<std::string>& entries);

// The launch that waited for sign-in (spawned by store_user_info): after 10 ms,
// starts what the entries ask for through the window "main"; a failure is logged.
rt::Task<void> process_pending_launch_uri(shell::Window window, std::vector<std::string> entries);

// Signals every running game to stop and empties the table; answers how many there were.
std::size_t stop_running_games(const LaunchState& state);

// Stops every running game and tells the page; always succeeds with "".
rt::Task<std::expected<std::string, std::string>> close_game();
// The same at once, for the event-loop thread, which must not wait for the run
// time (its threads may be waiting for the loop).
std::expected<std::string, std::string> close_game_now();

}  // namespace launcher
