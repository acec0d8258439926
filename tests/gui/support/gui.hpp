// Helpers of the gui tests: the X server and session bus they run under, child
// programs with their output, X11 window facts, a fake tray host on the session
// bus and a small WebDriver client.
#pragma once

#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gui {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------

// An X server is reachable through $DISPLAY.
bool have_display();
// A session bus is reachable through $DBUS_SESSION_BUS_ADDRESS.
bool have_session_bus();
// A program on $PATH (or an absolute path) that can be run.
std::optional<std::string> find_program(const std::string& name);

#define GUI_REQUIRE_DISPLAY()                                                                          \
  do {                                                                                                 \
    if (!::gui::have_display())                                                                        \
      GTEST_SKIP() << "DISPLAY is not set: the gui tests need an X server (run them under Xvfb, "      \
                      "for example xvfb-run -a dbus-run-session -- ctest -L gui)";                     \
  } while (0)

#define GUI_REQUIRE_SESSION_BUS()                                                                      \
  do {                                                                                                 \
    if (!::gui::have_session_bus())                                                                    \
      GTEST_SKIP() << "no session bus: run the gui tests under dbus-run-session";                       \
  } while (0)

// A free TCP port on 127.0.0.1 (free when asked; another program may take it).
int free_port();

// The environment for a program under test: the current one with these changes
// (an empty value removes the variable).
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes);

// ---------------------------------------------------------------------------
// Child programs
// ---------------------------------------------------------------------------

// A program started with its standard input, output and error on pipes. Its
// output is collected line by line; it is killed when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }

  // Writes one line to the program's standard input.
  bool send(const std::string& line);

  // Waits until a line of standard output that starts with `prefix` arrives
  // after the first `from` lines; answers it (and its index through `index`).
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout = 20s,
                                       std::size_t from = 0, std::size_t* index = nullptr);
  // The same over standard error.
  std::optional<std::string> wait_error_line(const std::string& prefix, std::chrono::milliseconds timeout = 20s);

  std::vector<std::string> lines() const;
  std::size_t line_count() const;
  // Whether a line of standard output contains `text`, and how many do.
  bool has_line(const std::string& text) const;
  std::size_t count_lines(const std::string& text) const;
  std::string error_text() const;

  // Waits for the program to end and answers its exit code (128 + signal for a
  // signal), or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  // SIGTERM, then SIGKILL after a grace period.
  void stop();

 private:
  void read_loop(int fd, bool is_stdout);

  int pid_ = -1;
  int in_ = -1;
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_lines_;
  std::vector<std::string> err_lines_;
  std::thread out_reader_, err_reader_;
};

// The live processes below `pid` (children, grandchildren, ...) whose kernel
// name (15 bytes at most) begins with `name`.
std::vector<int> processes_below(int pid, const std::string& name);

// Polls `condition` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s,
                       std::chrono::milliseconds step = 50ms) {
  return testing_support::eventually(condition, timeout, step);
}

// ---------------------------------------------------------------------------
// X11
// ---------------------------------------------------------------------------

struct XWindow {
  unsigned long id = 0;
  int x = 0, y = 0;                 // position of the window's top-left corner on the root window
  unsigned width = 0, height = 0;   // the window's own size (the client area when there are no decorations)
  bool viewable = false;
  std::string title;                // _NET_WM_NAME (UTF-8), else WM_NAME
  std::optional<std::pair<int, int>> min_size, max_size;   // WM_NORMAL_HINTS
  std::optional<long> motif_functions;                     // _MOTIF_WM_HINTS functions, when given
  bool has_icon = false;                                   // _NET_WM_ICON present
  // WM_STATE as a window manager sets it: 1 normal, 3 iconic (minimised),
  // 0 or absent withdrawn (hidden).
  std::optional<long> wm_state;
};

struct XScreen {
  int width = 0, height = 0;
};

// What a window shows, read back from the X server: 0xRRGGBB per pixel, rows
// top to bottom.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
  // The share of the pixels that are exactly `rgb`.
  double share_of(std::uint32_t rgb) const;
  // How many different colours it holds (1 for an empty view).
  std::size_t colours() const;
  // The smallest rectangle {x, y, width, height} that holds every pixel of
  // exactly `rgb`; nothing when there is none.
  std::optional<std::array<int, 4>> bounds_of(std::uint32_t rgb) const;
};

// Keeps `picture` as the PNG file `name` in the folder $LAUNCHER_ARTIFACTS;
// nothing when that is not set.
void keep_picture(const Picture& picture, const std::string& name);

// One connection to the X server of $DISPLAY.
class XDisplay {
 public:
  // The display of $DISPLAY, or the one named.
  explicit XDisplay(const std::string& name = {});
  ~XDisplay();
  bool ok() const { return display_ != nullptr; }

  // The top-level windows that carry _NET_WM_PID == pid and a title.
  std::vector<XWindow> windows_of(int pid);
  // The first viewable one, waiting for it to appear.
  std::optional<XWindow> wait_window_of(int pid, std::chrono::milliseconds timeout = 20s);
  std::optional<XWindow> window(unsigned long id);
  XScreen screen();
  // A window manager that follows the extended hints runs on the display.
  bool window_manager_running();
  // The keyboard focus is in the window `id` or in a window inside it.
  bool has_focus(unsigned long id);
  // What the window `id` shows now (a viewable window on a TrueColor screen).
  std::optional<Picture> picture(unsigned long id);

 private:
  void* display_ = nullptr;
};

// An X server of the test's own (Xvfb on a free display number), for tests that
// change the whole display, such as running a window manager on it.
class PrivateXServer {
 public:
  explicit PrivateXServer(const std::string& geometry = "1920x1080x24");
  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }   // ":N"
  std::string error() const { return server_ ? server_->error_text() : "Xvfb is not installed"; }

 private:
  std::unique_ptr<Child> server_;
  std::string name_;
};

// ---------------------------------------------------------------------------
// Session bus: a fake tray host
// ---------------------------------------------------------------------------

// Owns org.kde.StatusNotifierWatcher on the session bus (on its own thread) and
// records the items that register.
class FakeTrayWatcher {
 public:
  FakeTrayWatcher();
  ~FakeTrayWatcher();
  bool ok() const { return owned_; }

  // The first registration whose service (a bus name or a path, as given)
  // starts with `prefix`: {service, sender}.
  std::optional<std::pair<std::string, std::string>> wait_item(const std::string& prefix = {},
                                                               std::chrono::milliseconds timeout = 20s);

  // Reads a property of the item at `bus_name` (object /StatusNotifierItem) as
  // GVariant text, and calls its methods.
  std::expected<std::string, std::string> item_property(const std::string& bus_name, const std::string& property);
  // The item's IconPixmap: {width, height, bytes} of each picture.
  std::expected<std::vector<std::tuple<int, int, std::vector<std::uint8_t>>>, std::string> item_pixmaps(
      const std::string& bus_name);
  std::expected<void, std::string> call_item(const std::string& bus_name, const std::string& method, int x, int y);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool owned_ = false;
};

// ---------------------------------------------------------------------------
// WebDriver
// ---------------------------------------------------------------------------

// A WebDriver server (WebKitWebDriver) started on a free port, and one session.
class WebDriver {
 public:
  // `driver`: the driver program. Answers an error text when it does not start.
  static std::expected<std::unique_ptr<WebDriver>, std::string> start(const std::string& driver);
  ~WebDriver();

  int port() const { return port_; }
  // POST /session with {"capabilities": {"alwaysMatch": always_match}}.
  std::expected<Json, std::string> new_session(const Json& always_match);
  std::expected<Json, std::string> title();
  // Runs a script in the page (its return value is the answer).
  std::expected<Json, std::string> execute(const std::string& script, const Json& args = Json::array());
  // Runs an asynchronous script: it ends by calling arguments[arguments.length - 1].
  std::expected<Json, std::string> execute_async(const std::string& script, const Json& args = Json::array());
  // Runs an asynchronous script body that ends by calling `done` with its answer.
  std::expected<Json, std::string> run_async(const std::string& body);
  // The first element that matches a CSS selector (its WebDriver id), a click
  // on it, and text typed into it.
  std::expected<std::string, std::string> element(const std::string& css);
  std::expected<Json, std::string> click(const std::string& css);
  std::expected<Json, std::string> type(const std::string& css, const std::string& text);
  // A screenshot of the page: the PNG bytes.
  std::expected<std::vector<std::uint8_t>, std::string> screenshot();
  std::expected<void, std::string> delete_session();
  const std::string& session_id() const { return session_; }

  // One command of the protocol: answers the "value" of the reply, or the
  // error's text.
  std::expected<Json, std::string> command(const std::string& method, const std::string& path,
                                           const Json& body = Json::object(),
                                           std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  WebDriver() = default;
  std::unique_ptr<Child> process_;
  int port_ = 0;
  std::string session_;
};

// Keeps a screenshot of the page, once it has painted what it changed last, as
// `name` in the folder $LAUNCHER_ARTIFACTS; nothing when that is not set.
void keep_screenshot(WebDriver& wd, const std::string& name);

}  // namespace gui
