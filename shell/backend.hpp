// What a shell backend implements (shell/gtk, shell/headless) and the common
// application core that both share (shell/common). The core's code never
// includes this header; it sees only shell.hpp.
#pragma once

#include "shell/shell.hpp"

#include <atomic>

namespace shell {

namespace detail {

// The page bridge's entry points that native code calls: an event
// `prefix<event>, <payload>)`, a channel message `prefix<id>, <message>)` and
// the answer to a call `prefix<id>, <JSON text as a string>)`.
inline constexpr std::string_view kDispatchCall = "window.__LAUNCHER__.__dispatch(";
inline constexpr std::string_view kChannelCall = "window.__LAUNCHER__.__channel(";
inline constexpr std::string_view kAnswerCall = "window.__LAUNCHER__.__answer(";

// One window with its web view, as a backend keeps it. Every method but
// `post_script` and `label` is called on the event-loop thread only (the
// `Window` wrapper marshals calls from other threads).
class WindowImpl {
 public:
  virtual ~WindowImpl() = default;

  virtual std::string label() const = 0;
  virtual bool alive() const = 0;    // false once the window was destroyed

  virtual Outcome<void> set_title(const std::string& title) = 0;
  virtual Outcome<std::string> title() = 0;
  virtual Outcome<PhysicalPosition> outer_position() = 0;
  virtual Outcome<PhysicalSize> outer_size() = 0;
  virtual Outcome<PhysicalPosition> inner_position() = 0;
  virtual Outcome<PhysicalSize> inner_size() = 0;
  virtual Outcome<void> set_size(PhysicalSize size) = 0;
  virtual Outcome<void> set_position(PhysicalPosition position) = 0;
  virtual Outcome<std::optional<Monitor>> primary_monitor() = 0;
  virtual Outcome<void> minimize() = 0;
  virtual Outcome<void> unminimize() = 0;
  virtual Outcome<void> show() = 0;
  virtual Outcome<void> hide() = 0;
  virtual Outcome<void> set_focus() = 0;
  virtual Outcome<bool> is_visible() = 0;
  virtual Outcome<bool> is_minimized() = 0;
  virtual Outcome<bool> is_resizable() = 0;
  virtual Outcome<bool> is_maximizable() = 0;
  virtual Outcome<void> close() = 0;
  virtual Outcome<void> show_page_notice(const PageNotice& notice) = 0;

  // Runs a script in the page (events and channel messages). Callable from any
  // thread; scripts run in the order posted; never waits.
  virtual Outcome<void> post_script(std::string script) = 0;

  ResourceTable& resources() { return resources_; }
  std::weak_ptr<AppCore> app;   // set by the backend when it creates the window

 private:
  ResourceTable resources_;
};

class TrayImpl {
 public:
  virtual ~TrayImpl() = default;
  virtual std::string id() const = 0;
  // True while a tray host shows the icon; callable from any thread.
  virtual bool shown() const = 0;
};

// One call from a page, as the backend receives it.
struct PageCall {
  std::string window_label;
  std::string webview_label;
  bool main_frame = true;
  bool local_origin = true;        // the page was served from the embedded page files
  std::string command;
  Json args = Json::object();
  std::function<void(bool ok, OrderedJson value)> reply;   // called exactly once, on any thread
};

// The text of a page call's answer as the page receives it:
// {"ok":<ok>,"value":<value>}, object keys in the value's order, invalid UTF-8
// replaced.
std::string reply_text(bool ok, const OrderedJson& value);

// The page script that hands the bridge `reply` (a reply_text) as the answer
// to the page's call `id`.
std::string answer_script(std::string_view id, std::string_view reply);

// The shell's common application core (shell/common/app_core.cpp).
class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(std::shared_ptr<Backend> backend, Config config, std::vector<Plugin> plugins, WindowEventHandler on_window,
          InvokeHandler router, SetupHook setup);

  Backend& backend() { return *backend_; }
  const Config& config() const { return config_; }
  const std::vector<Plugin>& plugins() const { return plugins_; }

  // The script every page load gets before its own scripts: the bridge, then the
  // plug-ins' page scripts in registration order.
  const std::string& init_script() const { return init_script_; }

  // Routes one page call: frame and origin check, the permission check of plug-in
  // commands, the shell's own commands (event, channel data), the plug-ins, then
  // the router; an unknown command is rejected.
  void dispatch(PageCall call);

  // Called by the backend on the event-loop thread for every window event.
  void window_event(const std::shared_ptr<WindowImpl>& window, WindowEvent& event);

  // Called by the backend once its loop is ready and the windows exist.
  Outcome<void> run_setup(App& app);

  // Keeps tray icons alive for the life of the application.
  void keep(TrayIcon icon);

  std::atomic<bool> restart_requested{false};   // set by AppHandle::restart before the loop ends

 private:
  std::shared_ptr<Backend> backend_;
  Config config_;
  std::vector<Plugin> plugins_;
  WindowEventHandler on_window_;
  InvokeHandler router_;
  SetupHook setup_;
  std::string init_script_;
  std::mutex trays_mutex_;
  std::vector<TrayIcon> trays_;
};

}  // namespace detail

// A backend: the event loop and the native windows.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;

  // Runs on the main thread: creates the configured windows, calls
  // `core.run_setup` (a failure ends the loop with that error), then serves
  // until `exit`. Answers the exit code, or the setup hook's error.
  virtual Outcome<int> run(detail::AppCore& core, App& app) = 0;

  // Runs work on the event-loop thread, in the order posted; never waits. Work
  // posted before `run` waits for the loop. Answers false when the loop has
  // ended (the work is dropped). Work still queued when the loop ends is
  // destroyed without running (so a waiter's promise breaks instead of hanging).
  virtual bool post(std::function<void()> work) = 0;
  virtual bool on_loop_thread() const = 0;
  virtual void exit(int code) = 0;

  // Callable from any thread. Only live windows are listed.
  virtual std::shared_ptr<detail::WindowImpl> window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<detail::WindowImpl>> windows() = 0;

  // Called on the event-loop thread.
  virtual Outcome<std::shared_ptr<detail::TrayImpl>> create_tray(detail::AppCore& core, const TrayOptions& options) = 0;

  // Starts the program again in place of this process, with `args` (the
  // program's path first). Called by `App::run` after the loop has ended on a
  // restart request. The default replaces the process image and answers only
  // on failure; a test backend records the request instead.
  virtual Outcome<void> relaunch(const std::vector<std::string>& args);
};

}  // namespace shell
