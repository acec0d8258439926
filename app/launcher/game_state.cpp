/*
 * Turns a game-state record into JSON text and emits it to the page. game_state_text copies the
 * record into plain form structs, whose Schema specialisations tell json::write the field names.
 * The forms leave out the stop channel and the shared table's lock, so the text is written from
 * private copies.
 */
#include "app/launcher/game_state.hpp"

#include "app/context.hpp"
#include "app/report.hpp"
#include "base/json_reader.hpp"

namespace launcher {
namespace {

// The written form of the records (the stop channel is never written).
struct GameEntry {
  std::uint32_t pid = 0;
  std::string name;
};
struct LaunchStateForm {
  std::int32_t launch_mode = 0;
  std::vector<GameEntry> games;
};
struct GameStateForm {
  std::int32_t state = 0;
  std::uint32_t pid = 0;
  std::string name;
  LaunchStateForm launch_state;
};

}  // namespace
}  // namespace launcher

// The specialisations stand outside the launcher namespace block but before game_state_text, since
// json::write must see them before it is first used with these forms.
template <>
struct launcher::json::Schema<launcher::GameEntry> {
  // The name given here is that of the record, not of the form struct that stands in for it.
  static constexpr std::string_view name = "LaunchGame";
  static auto fields() { return std::tuple{field("pid", &GameEntry::pid), field("name", &GameEntry::name)}; }
};
template <>
struct launcher::json::Schema<launcher::LaunchStateForm> {
  static constexpr std::string_view name = "LaunchState";
  static auto fields() {
    return std::tuple{field("launch_mode", &LaunchStateForm::launch_mode), field("games", &LaunchStateForm::games)};
  }
};
template <>
struct launcher::json::Schema<launcher::GameStateForm> {
  static constexpr std::string_view name = "GameUpdateState";
  static auto fields() {
    return std::tuple{field("state", &GameStateForm::state), field("pid", &GameStateForm::pid),
                      field("name", &GameStateForm::name), field("launch_state", &GameStateForm::launch_state)};
  }
};

namespace launcher {

std::string game_state_text(const GameUpdateState& state) {
  GameStateForm form{state.state, state.pid, state.name, {state.launch_state.launch_mode, {}}};
  // A state without a table gives an empty games list. The read lock ends with this block, before
  // the text is written. With launch_mode 1 and one game of pid 42, the form holds launch_mode 1
  // and the single entry 42 with its name.
  if (state.launch_state.games) {
    auto table = state.launch_state.games->read();
    for (const auto& [pid, game] : *table) form.launch_state.games.push_back({game.pid, game.name});
  }
  return json::write(form).value_or("");
}

void emit_game_state(const GameUpdateState& state) {
  auto app = get_app_handle();
  if (!app) return;
  auto sent = app->emit("update_game_state", shell::Json(game_state_text(state)));
  if (!sent) log_and_report("launcher_lib::app_handler", "fail to send on_game_exit event " + sent.error().text);
}

}  // namespace launcher
