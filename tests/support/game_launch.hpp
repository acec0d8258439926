// Helpers for the tests of the game launcher with the fake game: a signed-in
// player, the game-state events as the page reads them, and stopping every
// game a test started.
#pragma once

#include "app/context.hpp"
#include "app/launcher/running.hpp"
#include "support/eventually.hpp"
#include "support/fake_game.hpp"
#include "support/headless_harness.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace testing_support {

// Makes the program's working folder ready for game launches, before anything
// reads it: a private runtime folder for the pipes (XDG_RUNTIME_DIR) and a
// translation of the launch failure ("游戏启动失败").
inline bool prepare_launch_folder() {
  auto& dir = working_folder();
  const auto run = dir.path() / "run";
  std::filesystem::create_directory(run);
  ::chmod(run.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  write_file(dir.path() / "zh_CN.json", R"({"launch_fail": "游戏启动失败"})");
  return true;
}

// The process id of the fake game's start number `index` (0 for the first),
// once it has started; 0 when it does not start.
inline int started_pid(std::size_t index = 0) {
  int pid = 0;
  eventually([&] {
    auto starts = FakeGame::starts();
    if (starts.size() <= index) return false;
    pid = starts[index]["pid"].get<int>();
    return true;
  });
  return pid;
}

// Whether the window "main" was asked for `name` from `since` on.
inline bool window_requested(const shell::headless::Recorder& recorder, std::size_t since, const std::string& name) {
  for (const auto& r : recorder.requests())
    if (r.seq >= since && r.window == "main" && r.name == name) return true;
  return false;
}

// The process id of table entries that tests make without a game (above any
// process id the system gives).
inline constexpr std::uint32_t kNotAGame = 4000000000u;

// Enters an entry without a game in the running-games table.
inline void enter_entry_without_a_game() {
  launcher::LaunchGame entry;
  entry.pid = kNotAGame;
  entry.name = "brenthaven";
  launcher::get_launch_state().games->write()->insert_or_assign(kNotAGame, std::move(entry));
}

// A player with every field of the record filled.
inline launcher::UserLoginData player(std::string account = "player01") {
  launcher::UserLoginData u;
  u.account = std::move(account);
  u.alias = "Ālias \"q\"";
  u.is_cert = "1";
  u.type = "2";
  u.mobile = "13800001234";
  u.bind_phone = "138****1234";
  u.birth_date = "2000-01-02";
  u.is_adult = 1;
  u.online_time = 30;
  u.token = "tok-SECRET-1";
  u.age = 24;
  u.left_play_time = -1;
  u.new_game_user = 0;
  u.new_game_user_regtime = 1700000000;
  u.is_bind_mobile = 1;
  return u;
}

inline void sign_in(launcher::UserLoginData user = player()) {
  launcher::lock_app_context()->logged_in_user = std::move(user);
}
inline void sign_out() { launcher::lock_app_context()->logged_in_user.reset(); }

// The update_game_state payloads recorded from `since` on, read as the page
// reads them (the payload is the record's JSON text), keys in their order.
inline std::vector<nlohmann::ordered_json> game_states(const shell::headless::Recorder& recorder, std::size_t since) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : recorder.events("update_game_state")) {
    if (e.seq < since) continue;
    out.push_back(nlohmann::ordered_json::parse(e.payload.get<std::string>()));
  }
  return out;
}

inline bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Stops every running game and waits until each game the fake game recorded
// has ended and been collected, and no launch is under way. Games in the table
// are given the time to record their start first, so that no late record of a
// game of this test reaches the next one.
inline bool stop_games_and_wait() {
  auto recorded = [] {
    std::vector<int> pids;
    for (const auto& start : FakeGame::starts()) pids.push_back(start["pid"].get<int>());
    return pids;
  };
  eventually([&] {
    if (launcher::launch_in_progress()) return false;
    const auto pids = recorded();
    for (const auto& [pid, game] : *launcher::get_launch_state().games->read())
      if (pid != kNotAGame && std::find(pids.begin(), pids.end(), static_cast<int>(pid)) == pids.end()) return false;
    return true;
  });
  return eventually(
      [&] {
        (void)launcher::close_game_now();
        if (launcher::launch_in_progress()) return false;
        if (launcher::running_game_count(launcher::get_launch_state()) > 0) return false;
        for (int pid : recorded())
          if (!process_gone(pid)) return false;
        return true;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
}

}  // namespace testing_support
