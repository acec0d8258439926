// The launcher's window handling on the real window, for the window tests: the
// launcher's own configuration and page, the app plug-in, the window-event
// handler, the setup hook, and the launcher's router with one command more
// ("note", below). It runs
// in the current folder (its settings in "Cache", its log in "Logs" and on
// standard output).
//
// Standard input takes requests, one a line:
//   game PID      puts a fake running game into the running-games table
//   games         prints the number of running games
//   launched      steps the window aside as after a game's start
//                 ("LaunchMinimized", apply_launch_window_policy)
//   ended         brings it back as the game's watcher does at the game's end
//   record        prints the remembered geometry
//   eval SCRIPT   runs a script in the page
// Printed lines: "reply: <request> <text>", "window: <event> prevented=0|1"
// after the launcher's handler saw a close request, and "page: <text>" for
// each call of the page command "note" {text}.
#include "app/app_config.hpp"
#include "app/context.hpp"
#include "app/program/lib.hpp"
#include "app/program/router.hpp"
#include "app/program/window_events.hpp"
#include "app/window.hpp"
#include "base/log.hpp"
#include "shell/gtk/gtk.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace launcher;

namespace {

std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

bool router(shell::Invoke& call) {
  if (call.command == "note") {
    say("page: " + shell::arg_text(call, "text").value_or("?"));
    call.responder.resolve(nullptr);
    return true;
  }
  return invoke_handler(call);
}

void window_event(shell::Window& window, shell::WindowEvent& event) {
  on_main_window_event(window, event);
  if (event.kind == shell::WindowEvent::Kind::CloseRequested)
    say(std::string("window: CloseRequested prevented=") + (event.close_prevented() ? "1" : "0"));
}

void serve_requests(shell::AppHandle app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "game") {
      std::uint32_t pid = 0;
      in >> pid;
      LaunchGame game;
      game.pid = pid;
      game.name = "brenthaven";
      auto state = get_launch_state();
      state.games->write()->insert_or_assign(pid, std::move(game));
      say("reply: game " + std::to_string(running_game_count(state)));
    } else if (cmd == "games") {
      say("reply: games " + std::to_string(running_game_count(get_launch_state())));
    } else if (cmd == "launched" || cmd == "ended") {
      auto window = get_main_window(app);
      if (!window) {
        say("reply: " + cmd + " error no window");
      } else if (cmd == "launched") {
        apply_launch_window_policy(*window);
        say("reply: launched ok");
      } else {
        restore_window_animated(*window);
        (void)window->show();
        (void)window->set_focus();
        say("reply: ended ok");
      }
    } else if (cmd == "record") {
      const WindowState record = *lock_window_state();
      say("reply: record " + debug_form(record.size) + " " + debug_form(record.position));
    } else if (cmd == "eval") {
      std::string script;
      std::getline(in >> std::ws, script);
      auto window = get_main_window(app);
      auto r = window ? window->eval(script) : launcher::Outcome<void>(fail(ErrorKind::Other, "no window"));
      say(std::string("reply: eval ") + (r ? "ok" : "error " + r.error().text));
    } else {
      say("reply: " + cmd + " error unknown request");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  shell::set_process_args(args);
  if (auto started = log::start(log_settings(std::filesystem::current_path() / "Logs")); !started) {
    std::cerr << "no log: " << started.error() << "\n";
    return 1;
  }

  shell::Builder builder(shell::gtk::make_backend());
  builder.plugin(app_plugin()).on_window_event(window_event).invoke_handler(router).setup(app_setup);
  auto app = builder.build(build_app_config());
  if (!app) {
    std::cerr << "build: " << app.error() << "\n";
    return 1;
  }
  std::thread(serve_requests, app->handle()).detach();
  auto code = app->run();
  log::flush();
  std::cout.flush();
  // The request thread may still wait for input: end without static destructors.
  std::_Exit(code ? *code : 1);
}
