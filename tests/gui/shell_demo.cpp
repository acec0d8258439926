// A small application on the GTK shell, driven by the gui tests.
//
// It opens the launcher's window ("main", 1080 x 640, fixed size) with a test
// page, answers a few commands, builds a tray icon and prints what it sees, one
// line each:
//   page: <name> <json>        a result the page reports
//   window: <event> [...]      a window event
//   tray: <kind> <button> <state>
//   reply: <command> <text>    the answer to a line read from standard input
// Standard input takes requests, one per line (see `serve_requests`).
#include "shell/gtk/gtk.hpp"
#include "shell/shell.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs one window with a tray icon and turns requests, page calls and events into lines of text on
// standard output. main fills the config, registers the handlers and then builds and runs the
// application; the setup step makes the tray icon first and only then starts the thread that reads
// standard input. Calls from the page go to router, which answers at once or hands the responder
// to a worker thread. The request thread, the workers and the event handlers run side by side, so
// their output goes through say, and the flag that holds back a close is atomic.
std::span<const shell::EmbeddedFile> shell_demo_page_files();

namespace {

std::mutex out_mutex;
// Held for the whole line, so that lines from the request thread and the event handlers do not
// mix. std::endl flushes as well: a reader at the other end of a pipe gets each line at once, not
// when the buffer is full.
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

// Written by the request thread ("prevent 1") and read by the window event handler, hence atomic.
std::atomic<bool> prevent_close{false};

// The calls of "never", kept unanswered while the program runs.
std::mutex never_mutex;
std::vector<shell::Responder> never_answered;

// The switch has no default, so a compiler can warn when a kind is added without a name here; a
// value outside the list prints as "?".
const char* kind_name(shell::WindowEvent::Kind kind) {
  using K = shell::WindowEvent::Kind;
  switch (kind) {
    case K::Resized: return "Resized";
    case K::Moved: return "Moved";
    case K::CloseRequested: return "CloseRequested";
    case K::Destroyed: return "Destroyed";
    case K::Focused: return "Focused";
    case K::ScaleFactorChanged: return "ScaleFactorChanged";
    case K::DragDrop: return "DragDrop";
    case K::ThemeChanged: return "ThemeChanged";
    case K::PageEnded: return "PageEnded";
    case K::QuitRequested: return "QuitRequested";
  }
  return "?";
}

// A test icon: a blue square with a red diagonal.
shell::Icon demo_icon() {
  // Four bytes a pixel, row after row: 256 * 256 * 4 = 262144 bytes, all zero until the loop fills
  // them.
  shell::Icon icon{256, 256, std::vector<std::uint8_t>(256 * 256 * 4)};
  for (std::uint32_t y = 0; y < 256; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) {
      // The first byte of pixel (x, y): for x = 3, y = 2 it is (2 * 256 + 3) * 4 = 2060.
      auto* p = &icon.rgba[(y * 256 + x) * 4];
      bool diagonal = x == y;
      p[0] = diagonal ? 255 : 20;
      p[1] = 40;
      p[2] = diagonal ? 20 : 200;
      p[3] = 255;
    }
  return icon;
}

// `text` is called only for a success, so a formatter never has to deal with a failed outcome; a
// failure prints its own message after "error".
template <class T>
std::string show(const launcher::Outcome<T>& r, auto&& text) {
  return r ? text(*r) : "error " + r.error().text;
}

std::string show(const launcher::Outcome<void>& r) { return r ? "ok" : "error " + r.error().text; }

// Requests from standard input, carried out through the shell's window handle
// from this (non-GTK) thread:
//   geometry | monitor | size W H | move X Y | title TEXT | show | hide | focus
//   minimize | unminimize | visible | minimized | emit EVENT JSON | eval SCRIPT | close | prevent 0|1
//   exit CODE
void serve_requests(shell::AppHandle app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    // Looked up anew for each request, as the window may have gone since the last one. exit,
    // prevent and emit come before the check for it and so work without a window.
    auto window = app.get_window("main");
    if (cmd == "exit") {
      int code = 0;
      in >> code;
      // Said before the exit is asked for, so the reply is written out before the application
      // starts to end.
      say("reply: exit " + std::to_string(code));
      app.exit(code);
      continue;
    }
    if (cmd == "prevent") {
      int on = 0;
      in >> on;
      prevent_close = on != 0;
      say("reply: prevent " + std::to_string(on));
      continue;
    }
    if (cmd == "emit") {
      std::string event, payload;
      in >> event;
      std::getline(in, payload);
      // With exceptions turned off, text that is not JSON gives a discarded value; a parse error
      // thrown here would leave the thread and terminate the program.
      auto r = app.emit(event, shell::Json::parse(payload, nullptr, false));
      say("reply: emit " + show(r));
      continue;
    }
    if (!window) {
      say("reply: " + cmd + " error no window");
      continue;
    }
    if (cmd == "geometry") {
      auto pos = window->outer_position();
      auto size = window->outer_size();
      auto ipos = window->inner_position();
      auto isize = window->inner_size();
      std::ostringstream out;
      out << "reply: geometry";
      // One failed query of the four makes the whole answer "error". The fall-backs for resizable
      // and maximizable are true, the opposite of what main configures, so a failed query does not
      // pass for the fixed window.
      if (pos && size && ipos && isize)
        out << " outer=" << pos->x << "," << pos->y << " " << size->width << "x" << size->height
            << " inner=" << ipos->x << "," << ipos->y << " " << isize->width << "x" << isize->height
            << " visible=" << window->is_visible().value_or(false)
            << " resizable=" << window->is_resizable().value_or(true)
            << " maximizable=" << window->is_maximizable().value_or(true) << " title=" << window->title().value_or("");
      else
        out << " error";
      say(out.str());
    } else if (cmd == "monitor") {
      auto m = window->primary_monitor();
      say("reply: monitor " + show(m, [](const std::optional<shell::Monitor>& m) {
            // The query can succeed and still find no primary monitor: that prints "none", a
            // failed query "error ...".
            if (!m) return std::string("none");
            std::ostringstream out;
            out << m->position.x << "," << m->position.y << " " << m->size.width << "x" << m->size.height << " work="
                << m->work_area_size.width << "x" << m->work_area_size.height << " scale=" << m->scale_factor;
            return out.str();
          }));
    } else if (cmd == "size") {
      std::uint32_t w = 0, h = 0;
      in >> w >> h;
      say("reply: size " + show(window->set_size({w, h})));
    } else if (cmd == "move") {
      // Signed, unlike the size, so that a place left of or above the origin can be asked for, as
      // in "move -20 10".
      std::int32_t x = 0, y = 0;
      in >> x >> y;
      say("reply: move " + show(window->set_position({x, y})));
    } else if (cmd == "title") {
      std::string title;
      // std::ws drops the blank after the command and getline takes the rest, inner blanks
      // included: "title My window" sets "My window".
      std::getline(in >> std::ws, title);
      say("reply: title " + show(window->set_title(title)));
    } else if (cmd == "show") {
      say("reply: show " + show(window->show()));
    } else if (cmd == "hide") {
      say("reply: hide " + show(window->hide()));
    } else if (cmd == "focus") {
      say("reply: focus " + show(window->set_focus()));
    } else if (cmd == "minimize") {
      say("reply: minimize " + show(window->minimize()));
    } else if (cmd == "unminimize") {
      say("reply: unminimize " + show(window->unminimize()));
    } else if (cmd == "visible") {
      say("reply: visible " + show(window->is_visible(), [](bool v) { return std::string(v ? "true" : "false"); }));
    } else if (cmd == "minimized") {
      say("reply: minimized " + show(window->is_minimized(), [](bool v) { return std::string(v ? "true" : "false"); }));
    } else if (cmd == "eval") {
      std::string script;
      std::getline(in >> std::ws, script);
      // "ok" carries no result of the script; a script that has something to tell calls the report
      // command, which prints a "page:" line.
      say("reply: eval " + show(window->eval(script)));
    } else if (cmd == "close") {
      say("reply: close " + show(window->close()));
    } else {
      say("reply: " + cmd + " error unknown request");
    }
  }
}

// Answers true when it has taken the call, false for a command it does not know. Whatever needs
// time runs on a detached thread, so the handler itself never sleeps.
bool router(shell::Invoke& call) {
  if (call.command == "report") {
    auto name = shell::arg_text(call, "name");
    auto value = shell::arg_optional(call, "value").value_or(nullptr);
    // Indent -1 keeps the JSON on one line, and line breaks inside strings are escaped, so a
    // report stays one line. Non-ASCII text is written as it is; invalid UTF-8 is replaced, where
    // the default handler would throw.
    say("page: " + name.value_or("?") + " " + value.dump(-1, ' ', false, shell::Json::error_handler_t::replace));
    call.responder.resolve(nullptr);
    return true;
  }
  if (call.command == "echo") {
    call.responder.resolve(call.args);
    return true;
  }
  if (call.command == "fail") {
    call.responder.reject("出错了：demo failure");
    return true;
  }
  if (call.command == "after") {
    // Answered from another thread after `ms`: {value} or the rejection `reject`.
    auto ms = shell::arg_int(call, "ms");
    if (!ms) {
      call.responder.reject(ms.error().text);
      return true;
    }
    auto reject = shell::arg_optional(call, "reject");
    auto value = shell::arg_optional(call, "value").value_or(nullptr);
    // The thread outlives this handler, so it takes copies and no reference to `call`. {ms: 200,
    // value: 7} is answered with {"value": 7} after 200 ms; a `reject` that is not a string is
    // ignored.
    std::thread([responder = call.responder, ms = *ms, reject, value] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (reject && reject->is_string())
        responder.reject(reject->get<std::string>());
      else
        responder.resolve(shell::Json{{"value", value}});
    }).detach();
    return true;
  }
  if (call.command == "never") {
    // Kept unanswered until the program ends.
    std::lock_guard lock(never_mutex);
    never_answered.push_back(call.responder);
    return true;
  }
  if (call.command == "events") {
    // `count` events `name` from another thread, one every `every_ms`, numbered from `first`.
    auto name = shell::arg_text(call, "name");
    auto count = shell::arg_int(call, "count");
    auto every = shell::arg_int(call, "every_ms");
    auto first = shell::arg_int(call, "first");
    if (!name || !count || !every || !first) {
      call.responder.reject("events: name, count, every_ms and first are needed");
      return true;
    }
    std::thread([app = call.app(), name = *name, count = *count, every = *every, first = *first] {
      for (int i = 0; i < count; ++i) {
        // With first = 40, the event for i = 2 has n = 42 and downloaded = 44040192. The cast
        // comes before the product because from n = 2048 on it no longer fits a signed 32-bit
        // integer. The text holds U+2028, a line separator in JavaScript, and a character that
        // takes two UTF-16 units.
        shell::Json payload{{"n", first + i}, {"downloaded", std::int64_t(first + i) * 1048576},
                            {"text", "正在下载..... " + std::to_string(i) + " \u2028 🎮"}};
        (void)app.emit(name, payload);
        std::this_thread::sleep_for(std::chrono::milliseconds(every));
      }
    }).detach();
    // Answered without waiting for the thread, so the answer does not mean that the events were
    // sent.
    call.responder.resolve(nullptr);
    return true;
  }
  if (call.command == "later") {
    // Answered from another thread, after the handler returned.
    std::thread([responder = call.responder, args = call.args, app = call.app()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // on_main_thread is asked on the worker thread, not in the handler.
      responder.resolve(shell::Json{{"later", args}, {"main_thread", app.on_main_thread()}});
    }).detach();
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  shell::set_process_args(args);
  bool automation = false;
  {
    std::string joined;
    for (int i = 1; i < argc; ++i) {
      joined += std::string(" ") + argv[i];
      if (std::string_view(argv[i]) == "--automation") automation = true;
    }
    say("demo: args" + joined);
  }

  shell::Config config;
  config.product_name = "Tessarine";
  config.version = "1.2.0";
  config.identifier = "com.tessarine.shell-demo";
  shell::WindowConfig main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = "Tessarine新启动器";
  main_window.width = 1080;
  main_window.height = 640;
  main_window.min_width = 1080;
  main_window.min_height = 640;
  main_window.resizable = false;
  main_window.maximizable = false;
  config.windows.push_back(main_window);
  config.assets = shell_demo_page_files();
  config.default_window_icon = demo_icon();
  config.automation = automation;
  // "plugin:demo|secret" is left out on purpose of this list, although the plug-in below has an
  // answer for it.
  for (const char* command : {"plugin:demo|allowed", "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit"})
    config.permissions[command] = {shell::PermissionGrant{{"main"}, {}, true, std::nullopt}};

  shell::Plugin demo;
  demo.name = "demo";
  demo.invoke = [](shell::Invoke& call) {
    // Both names are answered here, so a refusal of "secret" has to come from the permissions and
    // not from the plug-in.
    if (call.command == "allowed" || call.command == "secret") {
      call.responder.resolve("demo plug-in: " + call.command);
      return true;
    }
    return false;
  };

  shell::Builder builder(shell::gtk::make_backend());
  builder.plugin(std::move(demo));
  builder.on_window_event([](shell::Window&, shell::WindowEvent& event) {
    std::ostringstream out;
    out << "window: " << kind_name(event.kind);
    using K = shell::WindowEvent::Kind;
    if (event.kind == K::Resized) out << " " << event.size.width << "x" << event.size.height;
    if (event.kind == K::Moved) out << " " << event.position.x << "," << event.position.y;
    if (event.kind == K::Focused) out << " " << (event.focused ? "true" : "false");
    if (event.kind == K::PageEnded) out << (event.page_reloaded ? " reloaded" : " not-reloaded");
    // The event must be told before the handler returns; the line then reads "window:
    // CloseRequested prevented".
    if (event.kind == K::CloseRequested && prevent_close) {
      event.prevent_close();
      out << " prevented";
    }
    say(out.str());
  });
  builder.invoke_handler(router);
  builder.setup([](shell::App& app) -> launcher::Outcome<void> {
    auto handle = app.handle();
    auto icon = handle.default_window_icon();
    if (!icon) return launcher::fail(launcher::ErrorKind::Other, "no default window icon");
    shell::TrayOptions tray;
    tray.icon = *icon;
    tray.on_event = [](shell::TrayIcon& icon, const shell::TrayEvent& event) {
      using T = shell::TrayEvent;
      // Values without a name of their own fall to the last choice: a kind that is neither click
      // prints "Other", a button neither left nor right "Middle".
      const char* kind = event.kind == T::Kind::Click ? "Click" : event.kind == T::Kind::DoubleClick ? "DoubleClick" : "Other";
      const char* button = event.button == T::Button::Left ? "Left" : event.button == T::Button::Right ? "Right" : "Middle";
      const char* state = event.state == T::ButtonState::Up ? "Up" : "Down";
      say(std::string("tray: ") + kind + " " + button + " " + state + " id=" + icon.id() + " at " +
          std::to_string(event.position.x) + "," + std::to_string(event.position.y));
    };
    auto created = handle.create_tray(std::move(tray));
    if (!created) return std::unexpected(created.error());
    say("demo: setup on main thread " + std::string(handle.on_main_thread() ? "yes" : "no"));
    // Detached because the thread may still be blocked in getline when the application ends;
    // destroying a joinable std::thread would terminate the program.
    std::thread(serve_requests, handle).detach();
    return {};
  });

  auto app = builder.build(std::move(config));
  // A failed build ends with 2 and a failed run with 3. An "exit 3" request can give the same
  // code, so the "demo:" line printed before is what tells them apart.
  if (!app) {
    say("demo: build failed: " + app.error().text);
    return 2;
  }
  auto code = app->run();
  if (!code) {
    say("demo: run failed: " + code.error().text);
    return 3;
  }
  say("demo: exit " + std::to_string(*code));
  return *code;
}
