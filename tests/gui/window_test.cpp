// The launcher's window on a 1920 x 1080 X server of the test's own: the tray
// icon's clicks (over the session bus) shrink it into the corner and hide it
// and grow it back to the remembered geometry, read from the X server while it
// moves; and the close policy of a close request from the desktop
// (WM_DELETE_WINDOW): hide into the corner when the settings say so, ask the
// page while a game runs, and close otherwise.
//
// The tray and close tests without a game run the launcher itself; the tests
// with a running game use the window harness (tests/gui/window_harness.cpp),
// the launcher's window handling with a request that puts a fake game into the
// running-games table.
#include "support/demo.hpp"
#include "support/gui.hpp"
#include "support/launcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>

#include <X11/Xlib.h>

using namespace gui;

namespace {

constexpr const char kTitle[] = "Tessarine新启动器";
constexpr const char kConfirmText[] = "游戏正在运行中，确定要关闭启动器吗？关闭启动器会同时关闭游戏。";

struct Geometry {
  unsigned w = 0, h = 0;
  int x = 0, y = 0;
  bool viewable = false;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.w << "x" << g.h << " at (" << g.x << ", " << g.y << ")" << (g.viewable ? "" : " unmapped");
}

std::string describe(const std::vector<Geometry>& samples) {
  std::ostringstream out;
  for (const auto& s : samples) out << "  " << s << "\n";
  return out.str();
}

// The frames of the shrink of a 1080 x 640 window at (420, 220) and of the
// restore back there, on a 1920 x 1080 monitor.
const std::vector<std::pair<unsigned, unsigned>> kShrinkSizes{
    {1080, 640}, {798, 477}, {572, 347}, {396, 245}, {264, 169}, {170, 115},
    {106, 78},   {68, 56},   {48, 44},   {41, 40},   {40, 40}};
const std::vector<std::pair<int, int>> kShrinkPositions{
    {420, 220},   {812, 439},   {1127, 615},  {1372, 752},  {1556, 855}, {1688, 928},
    {1777, 978},  {1830, 1008}, {1858, 1023}, {1868, 1029}, {1870, 1030}};
const std::vector<std::pair<unsigned, unsigned>> kRestoreSizes{
    {40, 40},    {321, 202},  {547, 332},  {723, 434},  {855, 510}, {950, 565},
    {1013, 601}, {1051, 623}, {1071, 635}, {1078, 639}, {1080, 640}};

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// One Xlib connection of its own, for reading and sending on the test's thread.
class X {
 public:
  explicit X(const std::string& name) : d_(XOpenDisplay(name.c_str())) {}
  ~X() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  std::optional<Geometry> geometry(unsigned long id) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d_, id, &attrs)) return std::nullopt;
    Geometry g;
    g.w = unsigned(attrs.width);
    g.h = unsigned(attrs.height);
    g.viewable = attrs.map_state == IsViewable;
    Window child;
    XTranslateCoordinates(d_, id, DefaultRootWindow(d_), 0, 0, &g.x, &g.y, &child);
    return g;
  }

  // What a window manager's close button sends.
  void request_close(unsigned long id) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, id, False, NoEventMask, &event);
    XFlush(d_);
  }

  // Moves a top-level window as the desktop would (there is no window manager).
  void move(unsigned long id, int x, int y) {
    XMoveWindow(d_, id, x, y);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

// Reads a window's geometry from the X server as fast as it can, on a thread
// of its own, keeping every change.
class Sampler {
 public:
  Sampler(std::string display, unsigned long id)
      : thread_([this, display, id] {
          X x(display);
          std::optional<Geometry> last;
          while (!stop_) {
            auto g = x.geometry(id);
            if (g && g != last) {
              std::lock_guard lock(mutex_);
              samples_.push_back(*g);
              last = g;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
        }) {}
  ~Sampler() { stop(); }
  std::vector<Geometry> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Geometry> samples_;
  std::thread thread_;
};

class WindowGui : public LauncherTest {
 protected:
  static void SetUpTestSuite() { server_ = new PrivateXServer("1920x1080x24"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    GUI_REQUIRE_SESSION_BUS();
    ASSERT_TRUE(server_->ok()) << server_->error();
    x_ = std::make_unique<X>(server_->name());
    ASSERT_TRUE(x_->ok());
    if (with_tray_host()) watcher_ = std::make_unique<FakeTrayWatcher>();
  }

  // The suites without a tray host on the desktop say so.
  virtual bool with_tray_host() const { return true; }

  // Starts `binary` in the folder on the test's X server and waits for its
  // window and its tray icon.
  void start_on_server(const std::string& binary, std::map<std::string, std::string> env = {}) {
    env["DISPLAY"] = server_->name();
    LauncherTest::start({}, std::move(env), binary);
    ASSERT_TRUE(program_->started());
    XDisplay display(server_->name());
    ASSERT_TRUE(display.ok());
    std::optional<XWindow> found;
    ASSERT_TRUE(eventually([&] {
      for (const auto& w : display.windows_of(program_->pid()))
        if (w.viewable && w.title == kTitle) found = w;
      return found.has_value();
    }, 30s)) << program_->error_text();
    id_ = found->id;
    ASSERT_TRUE(eventually([&] { return program_->has_line("setup app"); }, 20s));
    if (watcher_) {
      tray_ = "org.kde.StatusNotifierItem-" + std::to_string(program_->pid()) + "-1";
      ASSERT_TRUE(eventually([&] { return watcher_->item_property(tray_, "Status").has_value(); }, 20s))
          << "the tray icon did not appear on the session bus";
    }
    // The remembered geometry is taken when the window first has the focus and
    // 500 ms after setup.
    std::this_thread::sleep_for(800ms);
  }

  Geometry now() { return *x_->geometry(id_); }

  void click() { ASSERT_TRUE(watcher_->call_item(tray_, "Activate", 5, 5)); }

  // Runs `act`, then samples the window until `done` holds over its geometry.
  std::vector<Geometry> watch(const std::function<void()>& act, const std::function<bool(const Geometry&)>& done) {
    Sampler sampler(server_->name(), id_);
    act();
    EXPECT_TRUE(eventually([&] { return done(now()); }, 10s)) << now();
    std::this_thread::sleep_for(100ms);
    return sampler.stop();
  }

  // Checks the samples of a shrink from (420, 220): every size and every
  // position is one of the frames', the window never grows, and it ends hidden
  // in the corner (or, when `to_the_end` is false, hidden wherever it was).
  void expect_shrink(const std::vector<Geometry>& samples, bool to_the_end = true) {
    ASSERT_FALSE(samples.empty());
    std::set<std::pair<unsigned, unsigned>> seen;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto& s = samples[i];
      EXPECT_TRUE(contains(kShrinkSizes, std::pair{s.w, s.h})) << s << "\n" << describe(samples);
      EXPECT_TRUE(contains(kShrinkPositions, std::pair{s.x, s.y})) << s << "\n" << describe(samples);
      if (i > 0) {
        EXPECT_LE(s.w, samples[i - 1].w) << describe(samples);
        EXPECT_GE(s.x, samples[i - 1].x) << describe(samples);
      }
      if (s.viewable) seen.insert({s.w, s.h});
    }
    if (!to_the_end) {
      EXPECT_FALSE(samples.back().viewable) << describe(samples);
      return;
    }
    EXPECT_GE(seen.size(), 4u) << "the window jumped instead of moving:\n" << describe(samples);
    EXPECT_EQ(samples.back(), (Geometry{40, 40, 1870, 1030, false})) << describe(samples);
  }

  // The samples of a restore to `target` from the corner.
  void expect_restore(const std::vector<Geometry>& samples, Geometry target) {
    ASSERT_FALSE(samples.empty());
    std::set<std::pair<unsigned, unsigned>> seen;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto& s = samples[i];
      if (!s.viewable) continue;
      EXPECT_TRUE(contains(kRestoreSizes, std::pair{s.w, s.h})) << s << "\n" << describe(samples);
      if (i > 0 && samples[i - 1].viewable) {
        EXPECT_GE(s.w, samples[i - 1].w) << describe(samples);
      }
      seen.insert({s.w, s.h});
    }
    EXPECT_GE(seen.size(), 4u) << "the window jumped instead of growing:\n" << describe(samples);
    EXPECT_EQ(samples.back(), target) << describe(samples);
  }

  static inline PrivateXServer* server_ = nullptr;
  std::unique_ptr<FakeTrayWatcher> watcher_;
  std::unique_ptr<X> x_;
  unsigned long id_ = 0;
  std::string tray_;
};

// ---- the launcher itself ----------------------------------------------------------

TEST_F(WindowGui, TrayClicksShrinkHideAndRestoreTheLauncher) {
  start_on_server(LAUNCHER_BINARY);
  const Geometry remembered = now();
  EXPECT_EQ(remembered, (Geometry{1080, 640, 0, 0, true}));

  // Moved by the desktop after the geometry was remembered: the shrink starts
  // here, the restore goes back to what was remembered.
  x_->move(id_, 420, 220);
  ASSERT_TRUE(eventually([&] { return now() == Geometry{1080, 640, 420, 220, true}; }));

  auto shrink = watch([&] { click(); }, [](const Geometry& g) { return !g.viewable; });
  expect_shrink(shrink);

  auto restore = watch([&] { click(); }, [&](const Geometry& g) { return g == remembered; });
  expect_restore(restore, remembered);

  // A close request without a running game closes the launcher.
  x_->request_close(id_);
  EXPECT_EQ(program_->wait_exit(20s), 0) << program_->error_text();
}

TEST_F(WindowGui, TwoQuickTrayClicksShrinkTheLauncherOnce) {
  start_on_server(LAUNCHER_BINARY);
  const Geometry remembered = now();
  x_->move(id_, 420, 220);
  ASSERT_TRUE(eventually([&] { return now() == Geometry{1080, 640, 420, 220, true}; }));
  // The second click comes before the first shrink has begun or while it runs:
  // it either does nothing or hides the window at once. Either way there is
  // one shrink, the window never grows back, and it ends hidden.
  Sampler sampler(server_->name(), id_);
  click();
  click();
  ASSERT_TRUE(eventually([&] { return !now().viewable; }));
  std::this_thread::sleep_for(600ms);
  auto samples = sampler.stop();
  expect_shrink(samples, false);
  EXPECT_FALSE(now().viewable) << "it stays hidden";

  // The next click brings it back to the remembered geometry.
  auto restore = watch([&] { click(); }, [&](const Geometry& g) { return g == remembered; });
  EXPECT_EQ(restore.back(), remembered) << describe(restore);
}

TEST_F(WindowGui, CloseActionOneHidesTheLauncherIntoTheCorner) {
  folder_.write_settings("{\n  \"CloseAction\": \"1\"\n}");
  start_on_server(LAUNCHER_BINARY);
  const Geometry remembered = now();
  x_->move(id_, 420, 220);
  ASSERT_TRUE(eventually([&] { return now() == Geometry{1080, 640, 420, 220, true}; }));

  auto samples = watch([&] { x_->request_close(id_); }, [](const Geometry& g) { return !g.viewable; });
  expect_shrink(samples);
  EXPECT_FALSE(program_->wait_exit(500ms).has_value()) << "the launcher keeps running";

  // The tray icon brings it back.
  auto restore = watch([&] { click(); }, [&](const Geometry& g) { return g == remembered; });
  expect_restore(restore, remembered);
}

// A plain later start brings the hidden launcher back, in front, and ends.
TEST_F(WindowGui, APlainSecondStartBringsTheHiddenLauncherBack) {
  start_on_server(LAUNCHER_BINARY);
  const Geometry remembered = now();
  auto hidden = watch([&] { click(); }, [](const Geometry& g) { return !g.viewable; });
  ASSERT_FALSE(hidden.back().viewable);

  auto second = folder_.start(LAUNCHER_BINARY, {}, {{"DISPLAY", server_->name()}});
  ASSERT_TRUE(second->started());
  EXPECT_EQ(second->wait_exit(20s), 0) << second->error_text();
  EXPECT_TRUE(eventually([&] { return now() == remembered; }, 10s)) << now();
}

// No tray host on the desktop (a session bus of the test's own, on which no
// tray host runs, and a window manager that minimises): the tray icon could
// not bring a hidden window back, so the window steps aside by minimising,
// after a game's start and on a close request with "CloseAction" 1; the task
// bar brings it back, and so does the game's end. The launcher says so in its
// log once, beside the shell's warning.
class WindowGuiWithoutTrayHost : public WindowGui {
 protected:
  bool with_tray_host() const override { return false; }

  void SetUp() override {
    WindowGui::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto openbox = find_program("openbox");
    auto daemon = find_program("dbus-daemon");
    if (!openbox || !daemon) GTEST_SKIP() << "openbox or dbus-daemon is not installed";
    bus_ = std::make_unique<Child>(std::vector<std::string>{*daemon, "--session", "--nofork", "--print-address=1"},
                                   environment_with({}));
    auto address = bus_->wait_line("unix:", 20s);
    ASSERT_TRUE(address) << "no session bus of the test's own: " << bus_->error_text();
    bus_address_ = *address;
    wm_ = std::make_unique<Child>(std::vector<std::string>{*openbox, "--sm-disable"},
                                  environment_with({{"DISPLAY", server_->name()}}));
    XDisplay display(server_->name());
    ASSERT_TRUE(eventually([&] { return display.window_manager_running(); })) << "the window manager did not start";
  }
  void TearDown() override {
    WindowGui::TearDown();
    wm_.reset();
    bus_.reset();
  }

  // WM_STATE of the launcher's window, as the window manager keeps it.
  std::optional<long> wm_state() {
    XDisplay display(server_->name());
    auto w = display.window(id_);
    return w ? w->wm_state : std::nullopt;
  }

  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> wm_;
  std::string bus_address_;
};

TEST_F(WindowGuiWithoutTrayHost, TheLaunchAndCloseActionOneMinimiseTheWindowInsteadOfHidingIt) {
  constexpr long kNormal = 1, kIconic = 3;
  folder_.write_settings("{\n  \"CloseAction\": \"1\"\n}");   // "LaunchMinimized" absent: the window steps aside
  start_on_server(WINDOW_HARNESS, {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}});
  ASSERT_TRUE(eventually([&] { return wm_state() == kNormal; }));
  ASSERT_TRUE(eventually([&] {
    return testing_support::read_file(folder_.log()).find("[shell::gtk][WARN] no tray host on the session bus") !=
           std::string::npos;
  })) << testing_support::read_file(folder_.log());

  // A game started: minimised, not hidden.
  EXPECT_EQ(request(*program_, "launched"), "ok");
  EXPECT_TRUE(eventually([&] { return wm_state() == kIconic; })) << "WM_STATE " << wm_state().value_or(-1);
  // Its end brings the window back, in front.
  EXPECT_EQ(request(*program_, "ended"), "ok");
  XDisplay display(server_->name());
  EXPECT_TRUE(eventually([&] { return wm_state() == kNormal && now().viewable && display.has_focus(id_); }))
      << "WM_STATE " << wm_state().value_or(-1) << ", " << now();

  // A close request with "CloseAction" 1: minimised too, and the launcher stays.
  x_->request_close(id_);
  ASSERT_TRUE(eventually([&] { return program_->has_line("window: CloseRequested prevented=1"); }));
  EXPECT_TRUE(eventually([&] { return wm_state() == kIconic; })) << "WM_STATE " << wm_state().value_or(-1);
  EXPECT_FALSE(program_->wait_exit(500ms).has_value()) << "the launcher keeps running";
  const std::string log = testing_support::read_file(folder_.log());
  std::size_t said = 0;
  for (std::size_t at = 0; (at = log.find("没有系统托盘可以找回隐藏的窗口，窗口改为最小化", at)) != std::string::npos; ++at) ++said;
  EXPECT_EQ(said, 1u) << log;
}

// ---- with a running game -------------------------------------------------------------

class WindowGuiWithGame : public WindowGui {
 protected:
  // Starts the harness, waits for its page and has the page note the close
  // confirmations it receives.
  void start_harness() {
    start_on_server(WINDOW_HARNESS);
    ASSERT_TRUE(eventually([&] {
      program_->send("eval __LAUNCHER__.invoke('note', {text: 'ready ' + document.readyState + ' ' + location.href})");
      return program_->wait_line("page: ready complete launcher://", 500ms).has_value();
    }, 30s)) << "the page did not load";
    program_->send(
        "eval Promise.all([__LAUNCHER__.listen('close_window_confirm', e => __LAUNCHER__.invoke('note', {text: "
        "'close_window_confirm ' + e.payload}))]).then(() => __LAUNCHER__.invoke('note', {text: 'listening'}))");
    ASSERT_TRUE(program_->wait_line("page: listening", 10s));
  }
};

TEST_F(WindowGuiWithGame, ACloseRequestAsksThePageAndTheConfirmationEndsTheLauncher) {
  start_harness();
  EXPECT_EQ(request(*program_, "game 4242"), "1");
  const Geometry before = now();

  for (std::size_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    x_->request_close(id_);
    ASSERT_TRUE(eventually([&] { return program_->count_lines("window: CloseRequested prevented=1") == n; }));
    ASSERT_TRUE(eventually([&] { return program_->count_lines(std::string("page: close_window_confirm ") + kConfirmText) == n; }))
        << "the page did not get the confirmation";
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(now(), before) << "the window stays as it was";
  EXPECT_EQ(request(*program_, "games"), "1") << "no game is stopped before the player confirms";

  // The page's yes: the games stop and the launcher ends with 0.
  program_->send("eval __LAUNCHER__.invoke('confirm_close_window')");
  EXPECT_EQ(program_->wait_exit(20s), 0) << program_->error_text();
}

TEST_F(WindowGuiWithGame, CloseActionOneHidesEvenWhileAGameRuns) {
  folder_.write_settings("{\n  \"CloseAction\": \"1\"\n}");
  start_harness();
  EXPECT_EQ(request(*program_, "game 4242"), "1");
  auto record = request(*program_, "record");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, "Some(PhysicalSize { width: 1080, height: 640 }) Some(PhysicalPosition { x: 0, y: 0 })");
  x_->move(id_, 420, 220);
  ASSERT_TRUE(eventually([&] { return now() == Geometry{1080, 640, 420, 220, true}; }));

  auto samples = watch([&] { x_->request_close(id_); }, [](const Geometry& g) { return !g.viewable; });
  expect_shrink(samples);
  EXPECT_TRUE(program_->has_line("window: CloseRequested prevented=1"));
  EXPECT_FALSE(program_->has_line("page: close_window_confirm"));
  EXPECT_EQ(request(*program_, "games"), "1") << "the game keeps running";

  auto restore = watch([&] { click(); }, [](const Geometry& g) { return g == Geometry{1080, 640, 0, 0, true}; });
  expect_restore(restore, Geometry{1080, 640, 0, 0, true});
}

}  // namespace
