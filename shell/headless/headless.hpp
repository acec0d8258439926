// The headless shell: the whole shell interface with no display, for tests.
//
// It keeps fake windows (geometry, visibility, minimised state, title), a fake
// primary monitor and fake tray icons, and records what the core does to them:
// every window request, every script posted to a page, and (decoded from those
// scripts) every event and channel message sent to a page. A test calls
// commands as the page would, fires window and tray events as the desktop
// would, and waits for events with a time-out. Everything here may be used
// from any thread.
//
// The tests' harness around it (a test configuration, grants, calls as the
// page makes them, the loop on a thread of its own) is tests/support/headless_harness.hpp.
//
// The loop runs posted work in order on the thread that calls `App::run`
// (`Running` gives it a thread of its own). `run` creates the configured
// windows, calls the setup hook, then serves until `exit`; work still queued
// then is dropped, so a window request waiting for it answers an error.
#pragma once

#include "shell/backend.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

namespace shell::headless {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// What the recorder keeps
// ---------------------------------------------------------------------------

// One window request as the core made it: the request's name ("set_size",
// "outer_position", "show", ...) and its argument, if any, as JSON
// ({"width":..,"height":..}, {"x":..,"y":..}, "title text").
struct WindowRequest {
  std::size_t seq = 0;
  std::string window;
  std::string name;
  Json detail;
};

// One event delivered to one window's page (decoded from the posted script).
struct RecordedEvent {
  std::size_t seq = 0;
  std::string window;
  std::string event;
  Json payload;
};

// One channel message delivered to one window's page.
struct ChannelMessage {
  std::size_t seq = 0;
  std::string window;
  std::uint32_t channel = 0;
  Json message;
};

struct PostedScript {
  std::size_t seq = 0;
  std::string window;
  std::string script;
};

// Every record carries a sequence number from one counter shared by all kinds,
// so a test can take `mark()` and later look only at what came after it.
class Recorder {
 public:
  std::size_t mark() const;

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events(std::string_view name) const;
  std::vector<ChannelMessage> channel_messages() const;
  std::vector<ChannelMessage> channel_messages(std::uint32_t channel) const;
  std::vector<WindowRequest> requests() const;
  std::vector<WindowRequest> requests(std::string_view name) const;
  std::vector<PostedScript> scripts() const;

  // Waits until an event of that name with a sequence number >= `since` has
  // been recorded; answers the first such event, or nothing after `timeout`.
  std::optional<RecordedEvent> wait_for_event(std::string_view name, Millis timeout, std::size_t since = 0) const;
  std::optional<ChannelMessage> wait_for_channel_message(std::uint32_t channel, Millis timeout,
                                                         std::size_t since = 0) const;
  // Waits until `pred` holds over the events recorded so far.
  bool wait_until(std::function<bool(const std::vector<RecordedEvent>&)> pred, Millis timeout) const;

  void clear();

  // Used by the backend.
  void record_request(std::string window, std::string name, Json detail);
  void record_script(const std::string& window, std::string script);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t next_ = 1;
  std::vector<RecordedEvent> events_;
  std::vector<ChannelMessage> channel_;
  std::vector<WindowRequest> requests_;
  std::vector<PostedScript> scripts_;
};

// ---------------------------------------------------------------------------
// Fake windows and trays
// ---------------------------------------------------------------------------

// The state of one fake window. Outer and inner geometry are the same (the
// fake window has no frame). Size requests are not clamped to the configured
// minimum, as on a real desktop where the shell may shrink the window.
struct WindowState {
  std::string label;
  std::string title;
  PhysicalSize size;
  PhysicalPosition position;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  bool resizable = true;
  bool maximizable = true;
  bool alive = true;
};

struct TrayState {
  std::string id;
  Icon icon;
  bool menu_on_left_click = false;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  bool shown = true;   // a tray host shows it (see set_tray_shown)
};

struct Options {
  // The monitor that `primary_monitor` answers; nothing means no monitor.
  std::optional<Monitor> primary_monitor = Monitor{
      "HEADLESS-1", {1920, 1080}, {0, 0}, {1920, 1040}, {0, 0}, 1.0};
  // End the loop with exit code 0 when the last window has been destroyed.
  bool exit_when_last_window_closes = true;
};

class FakeWindow;
class FakeTray;

class HeadlessBackend : public Backend, public std::enable_shared_from_this<HeadlessBackend> {
 public:
  explicit HeadlessBackend(Options options = {});
  ~HeadlessBackend() override;

  // --- Backend -------------------------------------------------------------
  std::string name() const override { return "headless"; }
  Outcome<int> run(detail::AppCore& core, App& app) override;
  bool post(std::function<void()> work) override;
  bool on_loop_thread() const override;
  void exit(int code) override;
  std::shared_ptr<detail::WindowImpl> window(std::string_view label) override;
  std::vector<std::shared_ptr<detail::WindowImpl>> windows() override;
  Outcome<std::shared_ptr<detail::TrayImpl>> create_tray(detail::AppCore& core, const TrayOptions& options) override;
  // Records the request instead of replacing the process.
  Outcome<void> relaunch(const std::vector<std::string>& args) override;

  // --- test API (any thread) -----------------------------------------------
  Recorder& recorder() { return recorder_; }

  // True once the setup hook has returned successfully and the loop serves;
  // `wait_serving` waits for that (false after the time-out or when the loop
  // ended first).
  bool serving() const;
  bool wait_serving(Millis timeout) const;
  bool ended() const;

  // A snapshot of a window (also of a destroyed one while the backend knows it).
  std::optional<WindowState> window_state(std::string_view label) const;
  // Changes a window's state directly, as the user or the desktop would; no
  // event is fired and nothing is recorded.
  void update_window(std::string_view label, const std::function<void(WindowState&)>& change);

  void set_primary_monitor(std::optional<Monitor> monitor);

  // Makes the named request of the window fail with `text` ("*" for every
  // request; an empty label for every window) until cleared.
  void fail_request(std::string label, std::string request,
                    std::string text = "window request failed (switched off by the test)");
  void clear_failures();

  // Fires a window event on the loop thread as the desktop would and answers
  // the event after the handler ran (see close_prevented()). A close request
  // that the handler does not prevent destroys the window (Destroyed follows);
  // Resized and Moved also update the fake geometry. Answers an error when the
  // window or the loop is gone.
  std::future<Outcome<WindowEvent>> fire_window_event(std::string_view label, WindowEvent event);

  std::vector<TrayState> trays() const;
  // Whether the desktop's tray shows the tray icons, now and for those made
  // later (true unless a test says otherwise: a desktop without a tray host).
  void set_tray_shown(bool shown);
  // Fires a tray event on the loop thread; an empty id means the first tray.
  // The future is ready once the tray's handler ran (an error when there is no
  // such tray or the loop is gone).
  std::future<Outcome<void>> fire_tray_event(std::string_view id, TrayEvent event);

  // How often `relaunch` was asked for, and with which arguments last.
  int relaunch_count() const;
  std::vector<std::string> relaunch_args() const;

  // Used by the fake windows.
  struct FailSwitch {
    std::string label, request, text;
  };
  std::optional<std::string> failure_for(const std::string& label, std::string_view request) const;
  std::optional<Monitor> primary_monitor() const;
  // Runs the close path of one window on the loop thread: CloseRequested, and
  // unless prevented, destruction with Destroyed.
  void close_window(const std::shared_ptr<FakeWindow>& window);
  // Fires an event from the loop thread (used by geometry changes).
  void emit_window_event_later(const std::shared_ptr<FakeWindow>& window, WindowEvent event);

 private:
  void destroy_window(const std::shared_ptr<FakeWindow>& window);
  void end_loop();

  Options options_;
  Recorder recorder_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  enum class State { Idle, Starting, Serving, Ended } state_ = State::Idle;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  std::atomic<std::thread::id> loop_thread_{};
  detail::AppCore* core_ = nullptr;   // valid while `run` runs

  std::vector<std::shared_ptr<FakeWindow>> windows_;     // live windows, creation order
  std::vector<std::shared_ptr<FakeWindow>> destroyed_;   // kept for window_state()
  std::vector<std::shared_ptr<FakeTray>> trays_;
  std::vector<FailSwitch> failures_;
  std::optional<Monitor> monitor_;
  int relaunch_count_ = 0;
  std::vector<std::string> relaunch_args_;
  int next_tray_ = 1;
  bool trays_shown_ = true;
};

std::shared_ptr<HeadlessBackend> make_backend(Options options = {});

// The headless backend behind an application, or nullptr for another backend.
HeadlessBackend* backend_of(const AppHandle& app);

}  // namespace shell::headless
