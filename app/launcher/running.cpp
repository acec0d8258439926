#include "app/launcher/running.hpp"

#include "app/context.hpp"
#include "app/launcher/game_state.hpp"
#include "base/sync.hpp"

#include <atomic>
#include <thread>

namespace launcher {
namespace {

// The gate and a stop that arrived while it was held, under one lock: a stop
// either finds the gate held (and the launch's watcher sees the request when
// it opens the gate) or finds it open, after the watcher had entered its game
// into the table, where the stop then finds the game.
struct Gate {
  bool held = false;
  bool stop_asked = false;
};

Guarded<Gate>& gate() {
  static auto* g = new Guarded<Gate>();
  return *g;
}

std::atomic<int> live_watchers{0};

}  // namespace

bool LaunchTicket::release() {
  if (!std::exchange(held_, false)) return false;
  auto g = gate().lock();
  g->held = false;
  return std::exchange(g->stop_asked, false);
}

std::optional<LaunchTicket> enter_launch_gate() {
  {
    auto g = gate().lock();
    if (g->held) return std::nullopt;
    g->held = true;
    g->stop_asked = false;
  }
  LaunchTicket ticket;
  ticket.held_ = true;
  return ticket;
}

bool launch_in_progress() { return gate().lock()->held; }

void stop_launch_in_progress() {
  auto g = gate().lock();
  if (g->held) g->stop_asked = true;
}

WatcherPresence::WatcherPresence() { live_watchers.fetch_add(1); }
WatcherPresence::~WatcherPresence() { live_watchers.fetch_sub(1); }

void wait_for_stopped_games(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // A watcher whose game is no longer in the table has been asked to stop it
  // (or its game has just ended): it is waited for.
  auto settled = [] {
    if (launch_in_progress()) return false;
    const std::size_t entered = running_game_count(get_launch_state());
    return live_watchers.load() <= static_cast<int>(entered);
  };
  while (!settled() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::size_t stop_running_games(const LaunchState& state) {
  auto table = state.games->write();
  for (const auto& [pid, game] : *table) (void)game.stop.send(true);  // nobody listening: the game has ended
  std::size_t count = table->size();
  if (count > 0) table->clear();
  return count;
}

Outcome<std::string> close_game_now() {
  // The launch under way first: a game that its watcher enters after this
  // point is stopped by the watcher, one entered before is in the table below.
  stop_launch_in_progress();
  auto state = get_launch_state();
  if (stop_running_games(state) > 0) emit_game_state(GameUpdateState{2, 0, "", state});
  return std::string();
}

rt::Task<Outcome<std::string>> close_game() { co_return close_game_now(); }

}  // namespace launcher
