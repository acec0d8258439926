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

#include <cerrno>
#include <string>
#include <vector>

namespace testing_support {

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
// has ended and been collected, and no launch is under way.
inline bool stop_games_and_wait() {
  return eventually(
      [] {
        (void)launcher::close_game_now();
        if (launcher::launch_in_progress()) return false;
        if (launcher::running_game_count(launcher::get_launch_state()) > 0) return false;
        for (const auto& start : FakeGame::starts())
          if (!process_gone(start["pid"].get<int>())) return false;
        return true;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
}

}  // namespace testing_support
