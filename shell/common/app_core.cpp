// The application core shared by both backends: page-call routing with the
// permission check, the shell's own "event" and "resources" commands, window
// events, the setup hook, the builder and the run entry.
#include "shell/common/internal.hpp"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace shell {

namespace detail {

AppCore::AppCore(std::shared_ptr<Backend> backend, Config config, std::vector<Plugin> plugins,
                 WindowEventHandler on_window, InvokeHandler router, SetupHook setup)
    : backend_(std::move(backend)),
      config_(std::move(config)),
      plugins_(std::move(plugins)),
      on_window_(std::move(on_window)),
      router_(std::move(router)),
      setup_(std::move(setup)) {
  init_script_ = std::string(shell_script("shell/js/bridge.js"));
  for (const auto& p : plugins_) {
    if (p.page_script.empty()) continue;
    // The line break keeps a script that ends in a line comment from swallowing the start of the
    // next one.
    init_script_ += "\n";
    init_script_ += p.page_script;
  }
  init_script_ += "\n";
}

namespace {

// "event": listen, unlisten, emit, emit_to. The page bridge keeps its own listener
// table; native code delivers every event to every window's page.
bool event_command(AppCore& core, Invoke& call) {
  // Nothing is recorded here: the page's handler number comes back as the listener's id, so
  // handler 7 is answered with 7.
  if (call.command == "listen") {
    auto event = arg_text(call, "event");
    if (!event) return refuse(call, event.error().text);
    auto handler = arg_int(call, "handler");
    if (!handler) return refuse(call, handler.error().text);
    call.responder.resolve(*handler);
    return true;
  }
  if (call.command == "unlisten") {
    auto event = arg_text(call, "event");
    if (!event) return refuse(call, event.error().text);
    auto id = arg_int(call, "eventId");
    if (!id) return refuse(call, id.error().text);
    call.responder.resolve(nullptr);
    return true;
  }
  if (call.command == "emit") {
    auto event = arg_text(call, "event");
    if (!event) return refuse(call, event.error().text);
    Json payload = arg_optional(call, "payload").value_or(Json(nullptr));
    auto sent = AppHandle(core.shared_from_this()).emit(*event, payload);
    if (!sent) return refuse(call, sent.error().text);
    call.responder.resolve(nullptr);
    return true;
  }
  if (call.command == "emit_to") {
    // The target is a window label, or an object that holds one.
    auto target = arg_json(call, "target");
    if (!target) return refuse(call, target.error().text);
    // Both "main" and {"label":"main"} lead to the same text. An object without a label stands for
    // itself and fails the string test below.
    const Json* label = target->is_object() && target->contains("label") ? &(*target)["label"] : &*target;
    if (!label->is_string()) return refuse(call, "invalid argument `target` for command `emit_to`: expected a label");
    auto event = arg_text(call, "event");
    if (!event) return refuse(call, event.error().text);
    Json payload = arg_optional(call, "payload").value_or(Json(nullptr));
    // A label that matches no window is no error: nothing is sent and the call still resolves with
    // null.
    if (auto w = AppHandle(core.shared_from_this()).get_window(label->get<std::string>())) {
      if (auto sent = w->emit(*event, payload); !sent) return refuse(call, sent.error().text);
    }
    call.responder.resolve(nullptr);
    return true;
  }
  return false;
}

// "resources": close {rid} drops a record of the calling web view's table.
bool resources_command(Invoke& call) {
  if (call.command != "close") return false;
  auto rid = arg_json(call, "rid");
  if (!rid) return refuse(call, rid.error().text);
  // Negative and fractional numbers fail the first test, and the bound keeps the cast below
  // lossless: 4294967296 would otherwise turn into id 0.
  if (!rid->is_number_unsigned() || rid->get<std::uint64_t>() > 0xFFFFFFFFu) {
    return refuse(call, "invalid argument `rid` for command `close`: expected a resource id");
  }
  auto id = static_cast<std::uint32_t>(rid->get<std::uint64_t>());
  // Only the calling window's table is searched, so a page cannot close a record that another
  // window holds under the same number.
  if (!call.window.valid() || !call.window.resources().remove(id)) {
    return refuse(call, "The resource id " + std::to_string(id) + " is invalid.");
  }
  call.responder.resolve(nullptr);
  return true;
}

}  // namespace

void AppCore::dispatch(PageCall call) {
  // Kept as a copy of its own, because rest below is a view into it and the error texts need the
  // full name after invoke.command was cut to the part behind the bar.
  const std::string name = call.command;
  Responder responder(std::move(call.reply), "command `" + name + "` ended without an answer");

  if (!call.main_frame || !call.local_origin) {
    responder.reject("command `" + name + "` refused: only the launcher's own page may call native code");
    return;
  }
  auto window = backend_->window(call.window_label);
  if (!window || !window->alive()) {
    responder.reject("command `" + name + "` refused: window `" + call.window_label + "` is gone");
    return;
  }

  Invoke invoke;
  invoke.command = name;
  invoke.args = std::move(call.args);
  invoke.window = Window(std::move(window));
  invoke.responder = responder;

  constexpr std::string_view kPlugin = "plugin:";
  if (name.starts_with(kPlugin)) {
    const std::string_view rest = std::string_view(name).substr(kPlugin.size());
    const auto bar = rest.find('|');
    // "plugin:event|emit" splits into "event" and "emit". An empty half or a missing bar is
    // rejected; only the first bar splits, so "plugin:a|b|c" asks plug-in "a" for "b|c".
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) {
      responder.reject("unknown command `" + name + "`");
      return;
    }
    // Checked on the full name before the plug-in is looked up, so a call without a grant gets the
    // permission error even when no such plug-in exists.
    auto grant = check_permission(config_.permissions, name, call.window_label, call.webview_label, true);
    if (!grant) {
      responder.reject(grant.error().text);
      return;
    }
    const std::string plugin(rest.substr(0, bar));
    invoke.command = std::string(rest.substr(bar + 1));
    invoke.scope = (*grant)->scope;

    bool handled = false;
    // Tells the two failures below apart: no plug-in with an invoke hook under that name, or one
    // that returned false for the command.
    bool known = true;
    if (plugin == "event") {
      handled = event_command(*this, invoke);
    } else if (plugin == "resources") {
      handled = resources_command(invoke);
    } else {
      auto it = std::find_if(plugins_.begin(), plugins_.end(), [&](const Plugin& p) { return p.name == plugin; });
      known = it != plugins_.end() && it->invoke;
      if (known) handled = it->invoke(invoke);
    }
    if (!handled)
      responder.reject(known ? "plug-in `" + plugin + "` has no command `" + std::string(rest.substr(bar + 1)) + "`"
                             : "no plug-in handles command `" + name + "`");
    return;
  }

  // Names without the prefix reach the router whole and skip check_permission; the frame, origin
  // and window checks above still cover them.
  bool handled = router_ && router_(invoke);
  if (!handled) responder.reject("unknown command `" + name + "`");
}

void AppCore::window_event(const std::shared_ptr<WindowImpl>& window, WindowEvent& event) {
  if (!on_window_ || !window) return;
  Window w(window);
  on_window_(w, event);
}

Outcome<void> AppCore::run_setup(App& app) {
  if (!setup_) return {};
  return setup_(app);
}

void AppCore::keep(TrayIcon icon) {
  std::lock_guard lock(trays_mutex_);
  trays_.push_back(std::move(icon));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Builder and App
// ---------------------------------------------------------------------------
Builder::Builder(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

// Registration order matters: page scripts are joined and init hooks run in it.
Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

// Names are checked before anything is moved. Then the builder's plug-ins, handlers and hook go
// into the core, so a second build would start without them. The first plug-in whose init fails
// ends the build.
Outcome<App> Builder::build(Config config) {
  if (!backend_) return fail(ErrorKind::Other, "no shell backend");
  // Seeded with the shell's own two names, which dispatch tests first: a plug-in called "event"
  // would never be reached, and is refused here as a duplicate.
  std::set<std::string, std::less<>> names{"event", "resources"};
  for (const auto& p : plugins_)
    if (!names.insert(p.name).second) return fail(ErrorKind::Other, "plug-in `" + p.name + "` is registered twice");

  auto core = std::make_shared<detail::AppCore>(backend_, std::move(config), std::move(plugins_),
                                                std::move(window_handler_), std::move(invoke_handler_),
                                                std::move(setup_));
  plugins_.clear();
  AppHandle handle(core);
  for (const auto& p : core->plugins()) {
    if (!p.init) continue;
    auto it = core->config().plugins.find(p.name);
    const Json settings = it == core->config().plugins.end() ? Json(nullptr) : it->second;
    if (auto r = p.init(handle, settings); !r)
      return fail(ErrorKind::Other, "plug-in `" + p.name + "` failed to start: " + r.error().text);
  }
  return App(std::move(core));
}

Outcome<int> App::run() {
  auto result = core_->backend().run(*core_, *this);
  if (!result) return std::unexpected(result.error());
  // Reading the request also clears it. The default relaunch comes back only on failure, so after
  // a restart request the exit code is returned only when a backend's own version reports success.
  if (core_->restart_requested.exchange(false)) {
    std::fflush(nullptr);
    auto r = core_->backend().relaunch(process_args());
    if (!r) return fail(ErrorKind::Other, "restart failed: " + r.error().text);
  }
  return *result;
}

Outcome<void> Backend::relaunch(const std::vector<std::string>& args) {
  if (args.empty()) return fail(ErrorKind::Other, "the start arguments are unknown");
  // The pointers lead into args, which outlives the exec, and the list must end in null. The first
  // entry is only the name the new process sees; the file run is the current executable.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Replacing the process image discards whatever stdio still holds, so it is written out first.
  std::fflush(nullptr);
  // Nothing this process opened may leak into the new one (its sockets above
  // all); marking them close-on-exec keeps them usable should exec fail.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv("/proc/self/exe", argv.data());
  // Reached only when execv failed, since success does not return; errno therefore holds its
  // reason.
  return fail(ErrorKind::Other, "cannot start the program again: " + std::string(std::strerror(errno)));
}

// ---------------------------------------------------------------------------
// The process's start arguments
// ---------------------------------------------------------------------------
namespace {

struct ProcessArgs {
  std::mutex mutex;
  // Keeps an empty list that was set explicitly from being replaced by the system's.
  bool set = false;
  std::vector<std::string> args;
};

ProcessArgs& process_args_store() {
  static ProcessArgs store;
  return store;
}

// Each argument in this file ends in a zero byte: the bytes a, 0, 0, b, 0 give "a", "" and "b". An
// unreadable file gives an empty list, which the default relaunch refuses.
std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.emplace_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < all.size()) out.emplace_back(all.substr(start));
  return out;
}

}  // namespace

void set_process_args(std::vector<std::string> args) {
  auto& s = process_args_store();
  std::lock_guard lock(s.mutex);
  s.args = std::move(args);
  s.set = true;
}

// An explicit list wins over the system's, which is read once and kept. The lock ends with the
// call while the returned reference does not, so set_process_args must not run while a caller
// still reads the list.
const std::vector<std::string>& process_args() {
  auto& s = process_args_store();
  std::lock_guard lock(s.mutex);
  if (!s.set) {
    s.args = read_cmdline();
    s.set = true;
  }
  return s.args;
}

}  // namespace shell
