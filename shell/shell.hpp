// The launcher's desktop shell as the core sees it: an application builder
// (plug-ins in order, window-event handler, command router, setup hook), the
// application handle (windows by label, emit to the page, exit, run on the
// event-loop thread), window requests, window events, the page bridge (invoke
// with one reply, events, channels, a resource table), the permission table of
// plug-in commands, the tray icon and the single-instance hand-off.
//
// Two backends implement it: shell/gtk (GTK 3 + WebKitGTK, the real window) and
// shell/headless (no display; used by the core's tests). Nothing here names GTK.
#pragma once

#include "base/error.hpp"
#include "shell/embedded.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace shell {

using Json = nlohmann::json;
// A JSON value whose objects keep their keys in the order they were made.
using OrderedJson = nlohmann::ordered_json;
using launcher::Error;
using launcher::ErrorKind;
using launcher::fail;
using launcher::Outcome;   // a failure as the page or the log sees it, with a kind

inline constexpr const char kShellVersion[] = "1.0.0";

// ---------------------------------------------------------------------------
// Geometry (physical pixels)
// ---------------------------------------------------------------------------
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalSize size;              // full bounds
  PhysicalPosition position;
  PhysicalSize work_area_size;
  PhysicalPosition work_area_position;
  double scale_factor = 1.0;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel
};

// ---------------------------------------------------------------------------
// Application configuration (what the shell takes from the launcher)
// ---------------------------------------------------------------------------
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";       // a key of the page files, without the leading "/"
  std::string title;
  double width = 800;                   // inner size, logical pixels
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool create = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
};

// One grant of the permission table: a plug-in command may be called from a
// window whose label matches one of `windows` (glob patterns), or a web view
// whose label matches `webviews`, when the page runs in the given context.
struct PermissionGrant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;                    // the embedded page (true) or remote pages (false)
  std::optional<Json> scope;            // {"allow": [...], "deny": [...]} or nothing
};

// Keyed by the full command name, "plugin:<plug-in>|<command>".
using PermissionTable = std::map<std::string, std::vector<PermissionGrant>, std::less<>>;

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  bool global_bridge = true;
  std::map<std::string, Json, std::less<>> plugins;   // plug-in settings by plug-in name
  PermissionTable permissions;
  std::span<const EmbeddedFile> assets;               // page files, sorted by key
  std::optional<Icon> default_window_icon;
  bool automation = false;                            // allow WebDriver automation of the main view
};

// Checks a call of a plug-in command against the table. Answers the grant that
// admits it, or the refusal text "Command <name> not allowed by ACL".
Outcome<const PermissionGrant*> check_permission(const PermissionTable& table, std::string_view command,
                                                 std::string_view window_label, std::string_view webview_label,
                                                 bool local);

// Glob match over labels ("*" any run, "?" one character).
bool glob_match(std::string_view pattern, std::string_view text);

// Looks a request path up in the page files: the path itself, then path +
// ".html", then path + "/index.html", finally "index.html". Answers the key found.
std::optional<EmbeddedFile> lookup_asset(std::span<const EmbeddedFile> assets, std::string_view path);

// Content type by file name (and, for images, by content).
std::string content_type(std::string_view key, std::string_view bytes);

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------
namespace detail {
class WindowImpl;
class TrayImpl;
class AppCore;
}  // namespace detail

class AppHandle;

// Records that commands keep between calls, per web view, under unsigned
// 32-bit ids.
class ResourceTable {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto id = next_++;
    entries_.emplace(id, Entry{std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))});
    return id;
  }
  // Nothing when the id is unknown or holds another type.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }
  bool remove(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    return entries_.erase(id) > 0;
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Entry> entries_;
};

// What a window shows in place of a page that cannot be shown: a title, a
// line of explanation and two buttons. The first loads the page again, in a
// new web process when its own has ended (the notice goes, and the page's
// reloads in a row start anew); the second asks the application to end
// (WindowEvent QuitRequested) and leaves the notice shown.
struct PageNotice {
  std::string title;
  std::string text;
  std::string reload_label;
  std::string quit_label;
};

// A window with its web view. Every request is carried out on the event-loop
// thread: called from another thread it is posted there and waited for; called
// on the event-loop thread it runs at once. A request on a window that has gone
// away answers an error.
class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<detail::WindowImpl> impl) : impl_(std::move(impl)) {}

  bool valid() const { return static_cast<bool>(impl_); }
  std::string label() const;
  AppHandle app_handle() const;

  Outcome<void> set_title(const std::string& title) const;
  Outcome<std::string> title() const;
  Outcome<PhysicalPosition> outer_position() const;
  Outcome<PhysicalSize> outer_size() const;
  Outcome<PhysicalPosition> inner_position() const;
  Outcome<PhysicalSize> inner_size() const;
  // Outer size and position; the size request works on a window that is not resizable.
  Outcome<void> set_size(PhysicalSize size) const;
  Outcome<void> set_position(PhysicalPosition position) const;
  Outcome<std::optional<Monitor>> primary_monitor() const;
  Outcome<void> minimize() const;
  Outcome<void> unminimize() const;
  Outcome<void> show() const;
  Outcome<void> hide() const;
  Outcome<void> set_focus() const;
  Outcome<bool> is_visible() const;
  Outcome<bool> is_minimized() const;
  Outcome<bool> is_resizable() const;
  Outcome<bool> is_maximizable() const;
  Outcome<void> close() const;
  // Shows a native notice over the web view, in place of the page, for a page
  // that cannot be shown (see PageNotice). Shown again, it takes the new texts.
  Outcome<void> show_page_notice(const PageNotice& notice) const;

  // Sends an event to this window's page; never waits for the page.
  Outcome<void> emit(std::string_view event, const Json& payload) const;
  // Runs a script in the page; never waits.
  Outcome<void> eval(std::string script) const;
  ResourceTable& resources() const;

  const std::shared_ptr<detail::WindowImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<detail::WindowImpl> impl_;
};

// ---------------------------------------------------------------------------
// Window events
// ---------------------------------------------------------------------------
struct WindowEvent {
  // PageEnded: the web process that showed the window's page ended (killed, or
  // crashed); the page is loaded again a few times in a row, then no more.
  // QuitRequested: the player pressed the page notice's button that ends the
  // application (Window::show_page_notice); the window itself stays.
  enum class Kind { Resized, Moved, CloseRequested, Destroyed, Focused, ScaleFactorChanged, DragDrop, ThemeChanged,
                    PageEnded, QuitRequested };
  Kind kind = Kind::Resized;
  PhysicalSize size;               // Resized
  PhysicalPosition position;       // Moved
  bool focused = false;            // Focused: true when the window gained focus
  double scale_factor = 1.0;       // ScaleFactorChanged
  bool page_reloaded = false;      // PageEnded: true when the page is being loaded again

  // CloseRequested only: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

// ---------------------------------------------------------------------------
// Tray icon
// ---------------------------------------------------------------------------
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
  std::string id;
  PhysicalPosition position;
  PhysicalPosition rect_position;
  PhysicalSize rect_size;
};

class TrayIcon;
using TrayEventHandler = std::function<void(TrayIcon& icon, const TrayEvent& event)>;

struct TrayOptions {
  Icon icon;
  bool menu_on_left_click = false;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  TrayEventHandler on_event;
};

class TrayIcon {
 public:
  TrayIcon() = default;
  explicit TrayIcon(std::shared_ptr<detail::TrayImpl> impl) : impl_(std::move(impl)) {}
  bool valid() const { return static_cast<bool>(impl_); }
  std::string id() const;
  // True while a tray host shows the icon (it has registered with the desktop's
  // tray); false before that, without a tray host, and after the host has gone.
  // Never waits.
  bool shown() const;
  const std::shared_ptr<detail::TrayImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<detail::TrayImpl> impl_;
};

// ---------------------------------------------------------------------------
// Commands from the page
// ---------------------------------------------------------------------------

// Answers one page call exactly once. A copy shares the one answer; a second
// answer is ignored. A call never answered is rejected when its last copy goes.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(bool ok, OrderedJson value)> reply);
  // `dropped` is the rejection text sent when the last copy goes unanswered.
  Responder(std::function<void(bool ok, OrderedJson value)> reply, std::string dropped);
  // The page gets the value's object keys in byte order.
  void resolve(Json value) const;
  // The page gets the value's object keys in the order the value holds them.
  void resolve_ordered(OrderedJson value) const;
  void reject(const std::string& error) const;   // the rejection value is the JSON string
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;            // the page's name; for a plug-in handler the part after "|"
  Json args = Json::object();     // the one argument object
  Window window;                  // the calling window and its web view
  Responder responder;
  std::optional<Json> scope;      // plug-in commands: the scope list of the grant, if any

  AppHandle app() const;
};

// A command handler answers the call (now or later) and returns true, or
// returns false without answering for a name it does not know.
using InvokeHandler = std::function<bool(Invoke& call)>;

// The argument reader: the value under `key` of the call's argument object.
// A missing key, a JSON null or a value of another kind is an error whose text
// names the key and the command.
Outcome<std::string> arg_text(const Invoke& call, std::string_view key);
Outcome<std::int32_t> arg_int(const Invoke& call, std::string_view key);   // no fraction, no exponent, 32-bit
Outcome<std::vector<std::uint8_t>> arg_bytes(const Invoke& call, std::string_view key);
Outcome<bool> arg_bool(const Invoke& call, std::string_view key);
Outcome<Json> arg_json(const Invoke& call, std::string_view key);          // any value but a missing one
std::optional<Json> arg_optional(const Invoke& call, std::string_view key);  // absent or null: nothing

// A page-side channel: messages sent on it reach the page's handler in order.
class Channel {
 public:
  Channel() = default;
  Channel(Window window, std::uint32_t id) : window_(std::move(window)), id_(id) {}
  std::uint32_t id() const { return id_; }
  Outcome<void> send(const Json& message) const;

 private:
  Window window_;
  std::uint32_t id_ = 0;
};
Outcome<Channel> arg_channel(const Invoke& call, std::string_view key);

// ---------------------------------------------------------------------------
// Application
// ---------------------------------------------------------------------------
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  bool valid() const { return static_cast<bool>(core_); }
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // Sends an event to the page of every window; never waits for the page.
  Outcome<void> emit(std::string_view event, const Json& payload) const;

  // Ends the event loop; `App::run` then returns the code.
  void exit(int code) const;
  // Ends the launcher and starts it again with the same arguments.
  void restart() const;

  // Runs work on the event-loop thread (at once when already there; never waits).
  void run_on_main_thread(std::function<void()> work) const;
  bool on_main_thread() const;

  const Config& config() const;
  std::optional<Icon> default_window_icon() const;

  // Builds a tray icon; the application keeps it for its life.
  Outcome<TrayIcon> create_tray(TrayOptions options) const;

  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop on the calling (main) thread: creates the configured
  // windows, calls the setup hook, then serves until exit. Answers the exit code,
  // or the setup hook's error (the caller panics with it). After a restart
  // request the process is started again in place and this does not return.
  Outcome<int> run();

 private:
  std::shared_ptr<detail::AppCore> core_;
};

using SetupHook = std::function<Outcome<void>(App& app)>;

// A plug-in of the shell.
struct Plugin {
  std::string name;
  std::string page_script;     // runs in every page load after the bridge, before the page's own scripts
  std::function<Outcome<void>(AppHandle app, const Json& settings)> init;  // at build, in registration order
  InvokeHandler invoke;        // commands "plugin:<name>|<command>"
};

class Backend;

class Builder {
 public:
  explicit Builder(std::shared_ptr<Backend> backend);
  Builder& plugin(Plugin plugin);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  // Initialises the plug-ins in their order; the first failure is the error.
  Outcome<App> build(Config config);

 private:
  std::shared_ptr<Backend> backend_;
  std::vector<Plugin> plugins_;
  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
};

// ---------------------------------------------------------------------------
// Plug-ins that come with the shell
// ---------------------------------------------------------------------------

// "process": page commands exit {code} and restart.
Plugin process_plugin();

// "opener": open_url {url} and open_path {path} against the grant's scope, and
// the page-side click handling of external links.
Plugin opener_plugin();

// "log": its init starts the process's log (the given function); its page
// command "log" {level, message} writes through `write`.
Plugin log_plugin(std::function<Outcome<void>()> start,
                  std::function<void(int level, const std::string& message)> write);

// "single-instance": at init, when another instance of the same identifier runs
// for this user, hands it this process's arguments and working directory and
// ends this process with exit code 0 (or 1 when that instance did not take
// them in time); otherwise serves later starts by calling `on_second_instance`
// on the event-loop thread. Without a private folder for its socket (see
// platform/runtime_dir.hpp) it warns and serves nothing.
using SecondInstanceHandler =
    std::function<void(AppHandle app, std::vector<std::string> args, std::string cwd)>;
Plugin single_instance_plugin(SecondInstanceHandler on_second_instance);

// What became of a start handed to a running instance.
enum class HandOff {
  Delivered,    // a running instance took it, once: this process ends with exit code 0
  NoInstance,   // none runs (or the running one is ending): this process starts as usual
  NotTaken,     // one of ours runs but did not take the start in time: this process ends
                // without starting (it must not touch the running one's files)
  Foreign,      // the socket is held by another user's process: start without the hand-off
};
struct HandOffResult {
  HandOff outcome = HandOff::NoInstance;
  std::string reason;   // why, for all but Delivered (may be empty)
};

// The same hand-off, callable before any plug-in exists.
HandOffResult hand_off_to_running_instance(const std::string& identifier, const std::vector<std::string>& args,
                                           const std::string& cwd);

// The process's start arguments (the program's path first), as the shell saw them.
void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

}  // namespace shell
