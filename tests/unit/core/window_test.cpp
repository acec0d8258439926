// The main window's remembered geometry, its animations and hide tasks, the
// window events with the close policy, and the tray icon's clicks, against a
// headless shell with a fake 1920 x 1080 primary monitor.
#include "app/app_config.hpp"
#include "app/cache.hpp"
#include "app/context.hpp"
#include "app/launcher/running.hpp"
#include "app/program/lib.hpp"
#include "app/program/router.hpp"
#include "app/program/window_events.hpp"
#include "app/window.hpp"
#include "support/eventually.hpp"
#include "support/headless_harness.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

using namespace launcher;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::TempFolder;
using testing_support::working_folder;
namespace hl = shell::headless;
using shell::PhysicalPosition;
using shell::PhysicalSize;

namespace {

// The settings cache lives below the working directory, read once: this
// program runs in a fresh folder of its own.
const bool kInWorkingFolder = (working_folder(), true);

// Animation frames come every few milliseconds: poll finer than usual.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  // Shadows the shared helper to poll every 2 ms, so that a condition true only in the middle of
  // an animation is less likely to be missed. The timeout bounds a failing wait.
  return testing_support::eventually(condition, timeout, 2ms);
}

// One frame as the window requests set it: a size, then a position.
struct Frame {
  std::uint32_t w;
  std::uint32_t h;
  std::int32_t x;
  std::int32_t y;
  bool operator==(const Frame&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, where it
// would otherwise dump the raw bytes of a frame.
void PrintTo(const Frame& f, std::ostream* os) { *os << f.w << "x" << f.h << " at (" << f.x << ", " << f.y << ")"; }

// Rebuilds frames from the recorded requests by joining a set_size with the next set_position. A
// position with no size before it is dropped, a second size replaces the first, and a size still
// waiting at the end yields no frame. So size, position, position gives one frame, not two.
std::vector<Frame> frames_since(const hl::Recorder& recorder, std::size_t mark) {
  std::vector<Frame> out;
  std::optional<PhysicalSize> size;
  for (const auto& r : recorder.requests()) {
    if (r.seq < mark) continue;
    if (r.name == "set_size") size = PhysicalSize{r.detail["width"], r.detail["height"]};
    if (r.name == "set_position" && size) {
      out.push_back({size->width, size->height, r.detail["x"], r.detail["y"]});
      size.reset();
    }
  }
  return out;
}

// Picks the requests recorded at or after the mark. With the default empty name the filter is off,
// which is how tests show that nothing at all was asked of the window.
std::vector<hl::WindowRequest> requests_since(const hl::Recorder& recorder, std::size_t mark,
                                              std::string_view name = {}) {
  std::vector<hl::WindowRequest> out;
  for (auto& r : recorder.requests())
    if (r.seq >= mark && (name.empty() || r.name == name)) out.push_back(r);
  return out;
}

// The recorder filters by event name and this adds the lower bound, so events from before the mark
// do not count.
std::vector<hl::RecordedEvent> events_since(const hl::Recorder& recorder, std::size_t mark, std::string_view name) {
  std::vector<hl::RecordedEvent> out;
  for (auto& e : recorder.events(name))
    if (e.seq >= mark) out.push_back(e);
  return out;
}

// Stands in for the program's own setup hook. The tray icon and the application handle are stored
// globally, where the tray and close handlers look for them. A tray that cannot be built ends the
// setup before either is stored, so the build fails instead of running half set up.
launcher::Outcome<void> setup(shell::App& app) {
  auto handle = app.handle();
  shell::TrayOptions tray;
  tray.icon = {1, 1, {0, 0, 0, 255}};
  tray.on_event = on_tray_icon_click;
  auto built = handle.create_tray(std::move(tray));
  if (!built) return std::unexpected(built.error());
  set_tray_icon(*built);
  set_app_handle(handle);
  return {};
}

// The expected figures come from the full 1080 height, not the 1040 one: a 640 high window is
// centred at (1080 - 640) / 2 = 220, and the shrink ends at 1080 - 50 = 1030. Across, they are
// (1920 - 1080) / 2 = 420 and 1920 - 50 = 1870.
const shell::Monitor kMonitor{"HEADLESS-1", {1920, 1080}, {0, 0}, {1920, 1040}, {0, 0}, 1.0};
// The default size at its centred place on kMonitor, the same geometry that start() gives the
// window.
const WindowState kRemembered{PhysicalSize{1080, 640}, PhysicalPosition{420, 220}};

// Only an entry for the table of running games, no process is started. Tests use small made-up ids
// as keys.
LaunchGame fake_game(std::uint32_t pid) {
  LaunchGame g;
  g.pid = pid;
  g.name = "brenthaven";
  return g;
}

// Runs the real window, tray and command handlers on a headless backend. The geometry record, the
// animation flag, the settings cache and the table of running games outlive a single test, so
// SetUp and TearDown must clear them. Tests take a recorder mark, act, then look only at what came
// after the mark.
class WindowTest : public ::testing::Test {
 protected:
  // The wait comes first because a running restore writes the record at its end and would undo the
  // reset below it. The cached settings and the games go before start(), so the new shell begins
  // with both policies at their defaults.
  void SetUp() override {
    ASSERT_TRUE(eventually([] { return !window_animating(); })) << "an animation of an earlier test still runs";
    *lock_window_state() = {};
    cache_remove("CloseAction");
    cache_remove("LaunchMinimized");
    stop_running_games(get_launch_state());
    start();
  }

  // An animation still running uses the window of running_, so it has to end before the shell is
  // torn down. Games a test left in the table are removed last.
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return !window_animating(); }));
    running_.reset();
    stop_running_games(get_launch_state());
  }

  // The old shell goes before its backend is replaced, which lets a test call this again for a
  // fresh window and an empty recorder. Handles taken from the earlier shell are stale afterwards,
  // so window_ is fetched anew. The ASSERTs leave only this function, not the calling test.
  void start() {
    running_.reset();
    backend_ = hl::make_backend();
    auto app = shell::Builder(backend_)
                   .on_window_event(on_main_window_event)
                   .invoke_handler(invoke_handler)
                   .setup(setup)
                   .build(hl::test_config());
    ASSERT_TRUE(app) << app.error();
    running_ = std::make_unique<hl::Running>(std::move(*app));
    ASSERT_TRUE(running_->serving());
    auto window = get_main_window(running_->handle());
    ASSERT_TRUE(window);
    window_ = *window;
    place(1080, 640, 420, 220);
  }

  // Sets the fake window's state directly, as if the user had moved it, and lifts a minimised
  // state left by an earlier case. Focus is not touched, and neither is the remembered geometry.
  void place(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y, bool visible = true) {
    backend_->update_window("main", [&](hl::WindowState& s) {
      s.size = {w, h};
      s.position = {x, y};
      s.visible = visible;
      s.minimized = false;
    });
  }

  // Returns a snapshot, so a condition polled by eventually() must call it again each time. The
  // state can still be read after the window is destroyed, which is how a test sees alive turn
  // false.
  hl::WindowState fake() const { return *backend_->window_state("main"); }
  Frame geometry() const {
    auto s = fake();
    return {s.size.width, s.size.height, s.position.x, s.position.y};
  }
  hl::Recorder& recorder() { return backend_->recorder(); }

  // Only queues the event. The future's get() waits for the handler and hands back the event as
  // the handler left it, so close_prevented() can be read. Tasks the handler spawned may still be
  // running by then.
  std::future<launcher::Outcome<shell::WindowEvent>> fire(shell::WindowEvent::Kind kind, bool focused = false) {
    shell::WindowEvent event;
    event.kind = kind;
    event.focused = focused;
    return backend_->fire_window_event("main", event);
  }

  // By default the one event the tray handler acts on, the release of the left button. It waits
  // for the handler but not for the animation it may start, so callers poll for the outcome.
  void click(shell::TrayEvent::Kind kind = shell::TrayEvent::Kind::Click,
             shell::TrayEvent::Button button = shell::TrayEvent::Button::Left,
             shell::TrayEvent::ButtonState state = shell::TrayEvent::ButtonState::Up) {
    shell::TrayEvent event;
    event.kind = kind;
    event.button = button;
    event.state = state;
    ASSERT_TRUE(backend_->fire_tray_event("", event).get());
  }

  std::shared_ptr<hl::HeadlessBackend> backend_;
  std::unique_ptr<hl::Running> running_;
  shell::Window window_;
};

// ---- frames ------------------------------------------------------------------------

TEST_F(WindowTest, ShrinkFollowsTheEasedPathIntoTheCorner) {
  // The path is a cubic ease-out in tenths: at step i the covered share is 1 - (1 - i/10)^3. Step
  // 1 covers 0.271, so the width is 1080 - 1040 * 0.271 = 798.16, cut to 798, and x is 420 + 1450
  // * 0.271 = 812.95, cut to 812. Steps 0 to 10 give eleven frames, and the exact target is set
  // once more as the twelfth.
  const std::vector<Frame> expected{
      {1080, 640, 420, 220},  {798, 477, 812, 439},   {572, 347, 1127, 615}, {396, 245, 1372, 752},
      {264, 169, 1556, 855},  {170, 115, 1688, 928},  {106, 78, 1777, 978},  {68, 56, 1830, 1008},
      {48, 44, 1858, 1023},   {41, 40, 1868, 1029},   {40, 40, 1870, 1030},  {40, 40, 1870, 1030}};
  auto mark = recorder().mark();
  rt::block_on(animate_window_to_corner(window_));
  EXPECT_EQ(frames_since(recorder(), mark), expected);
  EXPECT_EQ(geometry(), (Frame{40, 40, 1870, 1030}));
  EXPECT_TRUE(fake().visible);
  // The flag must be down as soon as the coroutine returns, since the next animation is skipped
  // while it is up.
  EXPECT_FALSE(window_animating());
  EXPECT_FALSE(lock_window_state()->size) << "the shrink does not record where it started";
}

TEST_F(WindowTest, RestoreGrowsBackAndRemembersTheTarget) {
  const std::vector<Frame> expected{
      {40, 40, 1870, 1030},  {321, 202, 1477, 810}, {547, 332, 1162, 634}, {723, 434, 917, 497},
      {855, 510, 733, 394},  {950, 565, 601, 321},  {1013, 601, 512, 271}, {1051, 623, 459, 241},
      {1071, 635, 431, 226}, {1078, 639, 421, 220}, {1080, 640, 420, 220}, {1080, 640, 420, 220}};
  // The same curve backwards from the corner: step 1 gives a width of 40 + 1040 * 0.271 = 321.84,
  // cut to 321. The window also starts minimised, a state the restore has to lift itself.
  place(40, 40, 1870, 1030);
  backend_->update_window("main", [](hl::WindowState& s) { s.minimized = true; });
  auto mark = recorder().mark();
  rt::block_on(animate_window_restore(window_, 1080, 640, 420, 220));
  EXPECT_EQ(frames_since(recorder(), mark), expected);
  EXPECT_FALSE(fake().minimized);
  auto unminimize = requests_since(recorder(), mark, "unminimize");
  auto first_read = requests_since(recorder(), mark, "outer_position");
  ASSERT_EQ(unminimize.size(), 1u);
  ASSERT_FALSE(first_read.empty());
  // The order matters: the window is taken out of its minimised state before its position is read,
  // because a minimised window may not report the geometry the animation should start from.
  EXPECT_LT(unminimize[0].seq, first_read[0].seq);
  EXPECT_EQ(*lock_window_state(), kRemembered);
}

TEST_F(WindowTest, RestoreJumpsWhenTheWidthIsWithinATenthOfTheTarget) {
  struct Case {
    std::uint32_t width;
    std::size_t frames;
    bool recorded;
  };
  // The bound is strict. A tenth of 1080 is 108: a width of 1000 is 80 away and jumps in one
  // frame, while 972 and 1188 are exactly 108 away and run all 12 frames. A jump does not write
  // the record, so callers that need the record must start from a clearly different width.
  for (auto c : {Case{1000, 1, false}, Case{972, 12, true}, Case{1188, 12, true}, Case{1080, 1, false}}) {
    SCOPED_TRACE(c.width);
    *lock_window_state() = {};
    place(c.width, 600, 100, 100);
    auto mark = recorder().mark();
    rt::block_on(animate_window_restore(window_, 1080, 640, 420, 220));
    auto frames = frames_since(recorder(), mark);
    EXPECT_EQ(frames.size(), c.frames);
    EXPECT_EQ(frames.back(), (Frame{1080, 640, 420, 220}));
    EXPECT_EQ(lock_window_state()->complete(), c.recorded);
  }
}

TEST_F(WindowTest, SizesNeverOvershoot) {
  // Restoring a window larger than the target: the size is the target from
  // frame 0 on while the position still moves.
  place(1500, 900, 0, 0);
  auto mark = recorder().mark();
  // The width must differ from the target by at least 108, or the restore would jump and there
  // would be no path to look at. Here it differs by 420.
  rt::block_on(animate_window_restore(window_, 1080, 640, 420, 220));
  auto frames = frames_since(recorder(), mark);
  ASSERT_EQ(frames.size(), 12u);
  for (const auto& f : frames) EXPECT_EQ((PhysicalSize{f.w, f.h}), (PhysicalSize{1080, 640}));
  EXPECT_EQ((PhysicalPosition{frames[0].x, frames[0].y}), (PhysicalPosition{0, 0}));
  // Step 5 covers 1 - 0.5^3 = 0.875 of the way: 420 * 0.875 = 367.5 and 220 * 0.875 = 192.5, both
  // cut to whole pixels.
  EXPECT_EQ((PhysicalPosition{frames[5].x, frames[5].y}), (PhysicalPosition{367, 192}));

  // Shrinking a window narrower than the square: 40 wide from frame 0 on.
  place(30, 500, 100, 100);
  mark = recorder().mark();
  // Only the width starts below the 40 pixel square. It is held at 40 while the height still
  // begins at its real 500, so the two sides are limited independently.
  rt::block_on(animate_window_to_corner(window_));
  frames = frames_since(recorder(), mark);
  ASSERT_EQ(frames.size(), 12u);
  for (const auto& f : frames) EXPECT_EQ(f.w, 40u);
  EXPECT_EQ(frames[0].h, 500u);
}

TEST_F(WindowTest, AnimationsAreMutuallyExclusive) {
  // Takes the flag by hand to play a running animation. The second call returns false, which tells
  // a caller that the flag is not its own and must not be lowered by it.
  ASSERT_TRUE(begin_window_animation());
  EXPECT_FALSE(begin_window_animation());
  auto mark = recorder().mark();
  rt::block_on(animate_window_to_corner(window_));
  rt::block_on(animate_window_restore(window_, 1080, 640, 0, 0));
  EXPECT_TRUE(requests_since(recorder(), mark).empty()) << "nothing is read or moved while another animation runs";
  EXPECT_TRUE(window_animating()) << "a skipped animation leaves the other's flag alone";
  end_window_animation();
  EXPECT_FALSE(window_animating());
}

TEST_F(WindowTest, AnAnimationDroppedPartWayLowersTheFlag) {
  auto mark = recorder().mark();
  // The time limit drops the coroutine between two frames, so the code after its loop does not
  // run. The flag has to come down through cleanup tied to the coroutine's lifetime; left up, it
  // would block later animations for the rest of the process.
  bool finished = rt::block_on(rt::finish_within(60ms, animate_window_to_corner(window_)));
  EXPECT_FALSE(finished);
  EXPECT_FALSE(window_animating());
  EXPECT_LT(frames_since(recorder(), mark).size(), 12u);
}

// Converting a double that is out of range or not a number to an integer is undefined in C++, so
// both helpers must limit the value first. Lengths stop at 0 and 4294967295, coordinates at the
// two ends of a signed 32-bit integer, and NaN becomes 0.
TEST(PixelValues, FractionsTruncateTowardZeroAndClampToTheField) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_pixel_length(798.9), 798u);
  EXPECT_EQ(to_pixel_length(-3.5), 0u);
  EXPECT_EQ(to_pixel_length(1e12), 4294967295u);
  EXPECT_EQ(to_pixel_length(nan), 0u);
  EXPECT_EQ(to_pixel_coordinate(-27.5), -27);
  EXPECT_EQ(to_pixel_coordinate(1477.99), 1477);
  EXPECT_EQ(to_pixel_coordinate(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(to_pixel_coordinate(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(to_pixel_coordinate(nan), 0);
  EXPECT_EQ(to_pixel_coordinate(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::max());
}

// ---- restore targets and the hide tasks ------------------------------------------------

TEST_F(WindowTest, RestoreWithoutACompleteRecordCentresTheDefaultSize) {
  struct Case {
    std::optional<shell::Monitor> monitor;
    WindowState record;
    PhysicalPosition target;
  };
  // Smaller than the default window, so the centred position is negative: (1025 - 1080) / 2 =
  // -27.5 and (601 - 640) / 2 = -19.5. Cutting toward zero gives -27 and -19, where rounding down
  // would give -28 and -20.
  const shell::Monitor odd{"ODD", {1025, 601}, {0, 0}, {1025, 601}, {0, 0}, 1.0};
  // Begins at x = 1920, so the centre needs the monitor's own offset: 1920 + 420 = 2340.
  const shell::Monitor right{"RIGHT", {1920, 1080}, {1920, 0}, {1920, 1040}, {1920, 0}, 1.0};
  const std::vector<Case> cases{
      {kMonitor, {}, {420, 220}},
      {kMonitor, {PhysicalSize{800, 600}, std::nullopt}, {420, 220}},
      {odd, {}, {-27, -19}},
      {right, {std::nullopt, PhysicalPosition{5, 5}}, {2340, 220}},
      {std::nullopt, {}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.x);
    backend_->set_primary_monitor(c.monitor);
    *lock_window_state() = c.record;
    // Starting at 40 wide keeps the restore from jumping, and a jump would leave the record
    // incomplete. The wait below needs the record, because the animation runs as a task of its own
    // and restore_window_animated returns before it is done.
    place(40, 40, 1870, 1030);
    restore_window_animated(window_);
    ASSERT_TRUE(eventually([&] {
      // Copied under the lock, so both fields are judged from the same moment. The width is
      // checked as well because one case starts with a recorded width of 800.
      const WindowState now = *lock_window_state();
      return now.complete() && now.size->width == 1080;
    }));
    ASSERT_TRUE(eventually([] { return !window_animating(); }));
    EXPECT_EQ(geometry(), (Frame{1080, 640, c.target.x, c.target.y}));
    EXPECT_EQ(*lock_window_state(), (WindowState{PhysicalSize{1080, 640}, c.target}));
  }
}

TEST_F(WindowTest, AHideTaskDuringARestoreHidesAtOnce) {
  *lock_window_state() = kRemembered;
  place(40, 40, 1870, 1030, false);
  auto mark = recorder().mark();
  restore_window_animated(window_);
  // The hide task must find the flag up. Spawned before the restore has taken it, the task would
  // run a shrink of its own and the frame count below would not hold.
  ASSERT_TRUE(eventually([] { return window_animating(); }));
  rt::spawn(launch_hide_window_task(window_));
  ASSERT_TRUE(eventually([&] { return !requests_since(recorder(), mark, "hide").empty(); }));
  const auto hide_seq = requests_since(recorder(), mark, "hide")[0].seq;
  ASSERT_TRUE(eventually([] { return !window_animating(); }));

  auto frames = frames_since(recorder(), mark);
  ASSERT_EQ(frames.size(), 12u) << "only the restore's frames, no shrink";
  EXPECT_LT(hide_seq, requests_since(recorder(), mark, "set_position").back().seq) << "hidden before the restore ended";
  // A shrink asks for the primary monitor to find its corner, and a restore with a complete record
  // has no need to. No such request therefore means that no shrink was begun.
  EXPECT_TRUE(requests_since(recorder(), mark, "primary_monitor").empty());
  EXPECT_FALSE(fake().visible);
  // The restore goes on while the window is hidden and still ends at its target, so the window has
  // its proper geometry when it is next shown.
  EXPECT_EQ(geometry(), (Frame{1080, 640, 420, 220}));
  EXPECT_EQ(*lock_window_state(), kRemembered);
}

// A game that ends while the window steps aside for it: the restore of its
// watcher wins over the shrink and the hide, whether it comes before the
// shrink's first frame or in its middle.
TEST_F(WindowTest, ARestoreDuringTheShrinkAndHideWins) {
  // With 0 the restore is asked for right after the launch policy, perhaps before the shrink has
  // begun. With 4 it waits until the shrink is visibly under way, so the restore has to take over
  // from a half-shrunk window.
  for (std::size_t shrink_frames : {0u, 4u}) {
    SCOPED_TRACE(shrink_frames);
    *lock_window_state() = kRemembered;
    place(1080, 640, 420, 220);
    auto mark = recorder().mark();
    apply_launch_window_policy(window_);   // "LaunchMinimized" absent: shrink and hide
    if (shrink_frames > 0) {
      ASSERT_TRUE(eventually([&] { return frames_since(recorder(), mark).size() >= shrink_frames; }));
    }
    // What the watcher does at the game's end.
    restore_window_animated(window_);
    // The frames set by now: at least all those set before the restore.
    const auto frames_at_restore = frames_since(recorder(), mark).size();
    (void)window_.show();
    (void)window_.set_focus();
    ASSERT_TRUE(eventually([] { return !window_animating(); }));

    EXPECT_TRUE(fake().visible);
    EXPECT_EQ(geometry(), (Frame{1080, 640, 420, 220}));
    EXPECT_EQ(*lock_window_state(), kRemembered);
    // Whether the hide was reached depends on timing, so both outcomes are accepted. If it was, a
    // show and a focus must follow the last hide, or the window would stay out of sight after the
    // game's end.
    auto hides = requests_since(recorder(), mark, "hide");
    if (!hides.empty()) {
      // The restore came as the window was hidden: shown and focused again.
      EXPECT_FALSE(requests_since(recorder(), hides.back().seq, "show").empty());
      EXPECT_FALSE(requests_since(recorder(), hides.back().seq, "set_focus").empty());
    }
    // Asked for while the shrink had not got far (a busy machine may have
    // let it run further): it stopped, and the window was never hidden.
    if (shrink_frames == 0 && frames_at_restore < 10) {
      EXPECT_TRUE(hides.empty());
      // The full corner geometry first comes up as the eleventh frame, so with fewer than ten
      // frames at the time of the restore it had not been reached, and a shrink that stopped in
      // time does not reach it later.
      for (const auto& f : frames_since(recorder(), mark)) EXPECT_NE(f, (Frame{40, 40, 1870, 1030}));
    }
  }
  // Once the shrink and the hide are over, a restore is an animation of its own.
  auto mark = recorder().mark();
  apply_launch_window_policy(window_);
  // Both conditions are needed: a restore asked for while the flag is still up would join the
  // running shrink instead of starting its own 12 frames.
  ASSERT_TRUE(eventually([&] { return !fake().visible && !window_animating(); }));
  restore_window_animated(window_);
  (void)window_.show();
  ASSERT_TRUE(eventually([&] { return geometry() == Frame{1080, 640, 420, 220} && !window_animating(); }));
  EXPECT_TRUE(fake().visible);
  EXPECT_EQ(frames_since(recorder(), mark).size(), 24u) << "the whole shrink, then the whole restore";
}

TEST_F(WindowTest, AFailedReadIsReportedAndLeavesTheWindowWhereItIs) {
  struct Case {
    std::string request;
    std::string message;   // what the log line begins with
  };
  const std::vector<Case> cases{
      {"outer_position", "无法获取窗口位置: window request failed"},
      {"outer_size", "无法获取窗口大小: window request failed"},
      {"primary_monitor", "获取显示器失败: window request failed"},
      {"", "无法获取主显示器 at app\\window.cpp :"},
  };
  LogCapture log;
  // Each round breaks one of the things the shrink needs before its first frame: position, size,
  // monitor query, or a monitor at all. The failures are cleared first, since an earlier one would
  // stop the shrink too soon and log the wrong message. The four messages differ, so one log
  // capture can serve all rounds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    place(1080, 640, 420, 220);
    backend_->clear_failures();
    backend_->set_primary_monitor(kMonitor);
    if (c.request.empty())
      backend_->set_primary_monitor(std::nullopt);
    else
      backend_->fail_request("main", c.request);
    auto mark = recorder().mark();
    // The task shrinks and then hides. Hiding must not depend on the shrink, or a monitor that
    // cannot be read would leave the user with a window that does not react to the tray.
    rt::block_on(tray_hide_window_task(window_));
    EXPECT_TRUE(frames_since(recorder(), mark).empty());
    EXPECT_FALSE(fake().visible) << "hidden even though the shrink failed";
    EXPECT_EQ(geometry(), (Frame{1080, 640, 420, 220}));
    EXPECT_FALSE(window_animating());
    auto lines = log.matching(c.message);
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_NE(lines[0].find("[launcher_lib::window][ERROR]"), std::string::npos);
    EXPECT_NE(lines[0].find(" at app\\window.cpp :"), std::string::npos);
  }
}

TEST_F(WindowTest, ARestoreThatCannotReadTheWindowJumpsToTheTarget) {
  LogCapture log;
  backend_->fail_request("main", "outer_size", "size unknown");
  place(40, 40, 1870, 1030);
  auto mark = recorder().mark();
  rt::block_on(animate_window_restore(window_, 1080, 640, 420, 220));
  // Without a starting size there is no path to compute, so the target is set in one step. The
  // window still ends where the caller asked, instead of staying a 40 pixel square in the corner.
  EXPECT_EQ(frames_since(recorder(), mark), (std::vector<Frame>{{1080, 640, 420, 220}}));
  EXPECT_FALSE(lock_window_state()->size) << "the record is left alone";
  EXPECT_FALSE(window_animating());
  EXPECT_EQ(log.matching("无法获取窗口大小: size unknown at app\\window.cpp :").size(), 1u) << log.all();
}

TEST_F(WindowTest, AWindowThatHasGoneAwayEndsTheAnimationsCleanly) {
  LogCapture log;
  // Destroyed while the restore runs: its requests fail, the flag still comes down.
  place(40, 40, 1870, 1030);
  rt::spawn(animate_window_restore(window_, 1080, 640, 420, 220));
  // Makes sure the destruction falls into the running restore rather than before it, where there
  // would be no raised flag to lower.
  ASSERT_TRUE(eventually([] { return window_animating(); }));
  ASSERT_TRUE(fire(shell::WindowEvent::Kind::Destroyed).get());
  ASSERT_TRUE(eventually([] { return !window_animating(); }));

  // A shrink and hide on the handle of the gone window: reported, nothing else.
  const std::string failed_read = "无法获取窗口位置: window `main`";
  // The restore that was cut off may already have logged the same failed read, depending on where
  // the destruction met it. Counting from here makes the check independent of that.
  const auto before = log.matching(failed_read).size();
  rt::block_on(tray_hide_window_task(window_));
  EXPECT_FALSE(window_animating());
  EXPECT_EQ(log.matching(failed_read).size(), before + 1) << log.all();
  restore_window_animated(window_);
  ASSERT_TRUE(eventually([] { return !window_animating(); }));
}

TEST_F(WindowTest, TheStartupTaskRemembersTheFirstGeometry) {
  place(1080, 640, 300, 200);
  // Writes the window's present geometry into the empty record, so a later restore has a complete
  // target and need not fall back to the centred default size. The position differs from the
  // centred one to tell the two apart.
  rt::block_on(startup_window_task(window_));
  EXPECT_EQ(*lock_window_state(), (WindowState{PhysicalSize{1080, 640}, PhysicalPosition{300, 200}}));
}

TEST(SetupHook, RemembersTheFirstGeometryHalfASecondAfterSetup) {
  ASSERT_TRUE(eventually([] { return !window_animating(); }));
  *lock_window_state() = {};
  auto backend = hl::make_backend();
  auto app = shell::Builder(backend).setup(app_setup).build(build_app_config());
  ASSERT_TRUE(app) << app.error();
  hl::Running running(std::move(*app));
  // Moves the window after the setup hook has run. The record must show this position, which
  // proves that the geometry is read when the delay ends and not when the hook is called.
  backend->update_window("main", [](hl::WindowState& s) { s.position = {64, 48}; });
  // Relies on the build and the move taking less than half a second.
  EXPECT_FALSE(lock_window_state()->complete()) << "not before the half second";
  ASSERT_TRUE(eventually([] { return lock_window_state()->complete(); }));
  EXPECT_EQ(*lock_window_state(), (WindowState{PhysicalSize{1080, 640}, PhysicalPosition{64, 48}}));
}

TEST_F(WindowTest, TheLaunchPolicyFollowsLaunchMinimized) {
  enum class Outcome { Unchanged, Minimised, Hidden };
  struct Case {
    std::optional<std::string> value;
    Outcome outcome;
    bool tray = true;   // a tray host shows the tray icon
  };
  // Without a tray host a hidden window could not come back: minimised instead.
  const std::vector<Case> cases{{"0", Outcome::Unchanged},          {"1", Outcome::Minimised},
                                {"2", Outcome::Hidden},             {"", Outcome::Hidden},
                                {"yes", Outcome::Hidden},           {std::nullopt, Outcome::Hidden},
                                {"-1", Outcome::Hidden},            {"0", Outcome::Unchanged, false},
                                {"2", Outcome::Minimised, false},   {std::nullopt, Outcome::Minimised, false}};
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)") + (c.tray ? "" : ", no tray host"));
    // The policy asks whether the tray is shown at the moment it is applied. The setting is the
    // same in "2" with and without a tray host, and only this turns hiding into minimising. "0" is
    // left alone either way.
    backend_->set_tray_shown(c.tray);
    place(1080, 640, 420, 220);
    if (c.value)
      ASSERT_TRUE(cache_set("LaunchMinimized", *c.value));
    else
      cache_remove("LaunchMinimized");
    auto mark = recorder().mark();
    apply_launch_window_policy(window_);
    switch (c.outcome) {
      case Outcome::Unchanged:
        // There is no event to wait for when nothing should happen, so the test gives a wrongly
        // spawned task time to show itself before it looks for requests.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(requests_since(recorder(), mark).empty());
        break;
      case Outcome::Minimised:
        EXPECT_TRUE(fake().minimized);
        EXPECT_TRUE(fake().visible);
        // Minimising happens within the call, so no polling is needed. Exactly one request shows
        // that neither a shrink nor a hide was begun beside it.
        EXPECT_EQ(requests_since(recorder(), mark).size(), 1u);
        break;
      case Outcome::Hidden:
        ASSERT_TRUE(eventually([&] { return !fake().visible; }));
        // The corner geometry tells a shrink followed by a hide from a bare hide, which would
        // leave the window at its old place.
        EXPECT_EQ(geometry(), (Frame{40, 40, 1870, 1030}));
        break;
    }
  }
  // Said once per process (the window test with its own launcher sees the line).
  EXPECT_LE(log.matching("[launcher_lib::window][WARN] 没有系统托盘可以找回隐藏的窗口，窗口改为最小化").size(), 1u)
      << log.all();
}

// ---- window events ---------------------------------------------------------------------

TEST_F(WindowTest, TheClosePolicy) {
  enum class Outcome { HiddenToCorner, Minimised, Confirm, Closed };
  struct Case {
    std::optional<std::string> close_action;
    bool game;
    Outcome outcome;
    bool tray = true;   // the desktop shows the tray icon
  };
  // Without a tray icon to bring it back, "1" minimises the window instead.
  std::vector<Case> cases{{"1", true, Outcome::HiddenToCorner},
                          {"1", false, Outcome::HiddenToCorner},
                          {"1", true, Outcome::Minimised, false},
                          {"1", false, Outcome::Minimised, false}};
  // Any value but "1", and no value at all, leaves the choice to the running games: with one the
  // page is asked to confirm, without one the window closes. "1" comes before that question, so
  // the cases above expect the same outcome with and without a game.
  for (std::optional<std::string> v : {std::optional<std::string>("0"), std::optional<std::string>("2"),
                                       std::optional<std::string>("yes"), std::optional<std::string>()}) {
    cases.push_back({v, true, Outcome::Confirm});
    cases.push_back({v, false, Outcome::Closed});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close_action.value_or("(absent)") + (c.game ? " with a game" : " without a game") +
                 (c.tray ? "" : ", no tray icon"));
    // A case that ends in Closed destroys the window and ends the program, so each case needs a
    // shell of its own. The recorder is new as well.
    start();
    backend_->set_tray_shown(c.tray);
    if (c.close_action)
      ASSERT_TRUE(cache_set("CloseAction", *c.close_action));
    else
      cache_remove("CloseAction");
    auto state = get_launch_state();
    stop_running_games(state);
    // The table entry alone makes the launcher count a game as running; the close policy reads
    // this count when the event arrives.
    if (c.game) state.games->write()->emplace(4242, fake_game(4242));
    auto mark = recorder().mark();

    auto fired = fire(shell::WindowEvent::Kind::CloseRequested).get();
    ASSERT_TRUE(fired) << fired.error();

    switch (c.outcome) {
      case Outcome::HiddenToCorner:
        EXPECT_TRUE(fired->close_prevented());
        ASSERT_TRUE(eventually([&] { return !fake().visible; }));
        ASSERT_TRUE(eventually([] { return !window_animating(); }));
        EXPECT_EQ(geometry(), (Frame{40, 40, 1870, 1030}));
        EXPECT_TRUE(fake().alive);
        // The mark was taken before the close request, so an event at or past it would mean that
        // the page was told of a close that does not happen.
        for (const auto& e : recorder().events()) EXPECT_LT(e.seq, mark) << "nothing is emitted: " << e.event;
        EXPECT_EQ(running_game_count(state), c.game ? 1u : 0u) << "no game is stopped";
        break;
      case Outcome::Minimised:
        EXPECT_TRUE(fired->close_prevented());
        EXPECT_TRUE(fake().minimized);
        EXPECT_TRUE(fake().visible);
        EXPECT_TRUE(fake().alive);
        EXPECT_EQ(geometry(), (Frame{1080, 640, 420, 220}));
        EXPECT_TRUE(requests_since(recorder(), mark, "hide").empty());
        for (const auto& e : recorder().events()) EXPECT_LT(e.seq, mark) << "nothing is emitted: " << e.event;
        EXPECT_EQ(running_game_count(state), c.game ? 1u : 0u) << "no game is stopped";
        break;
      case Outcome::Confirm: {
        EXPECT_TRUE(fired->close_prevented());
        // Asking again must not count as a confirmation: the second request is held back too, and
        // the page gets a second question. Only the separate confirm command, tested further down,
        // ends the program.
        auto second = fire(shell::WindowEvent::Kind::CloseRequested).get();
        ASSERT_TRUE(second);
        EXPECT_TRUE(second->close_prevented());
        auto confirms = events_since(recorder(), mark, "close_window_confirm");
        ASSERT_EQ(confirms.size(), 2u);
        EXPECT_EQ(confirms[0].payload, shell::Json(kCloseConfirmText));
        EXPECT_TRUE(events_since(recorder(), mark, "close_window").empty());
        EXPECT_TRUE(fake().alive && fake().visible);
        EXPECT_EQ(geometry(), (Frame{1080, 640, 420, 220}));
        EXPECT_EQ(running_game_count(state), 1u);
        break;
      }
      case Outcome::Closed: {
        // The close is let through after the page has been told once. Closing the only window then
        // ends the program, so wait() returns with code 0 instead of blocking.
        EXPECT_FALSE(fired->close_prevented());
        auto closes = events_since(recorder(), mark, "close_window");
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].payload, shell::Json("close"));
        EXPECT_FALSE(fake().alive);
        auto code = running_->wait();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
        break;
      }
    }
  }
}

TEST_F(WindowTest, TheGamesStopWhenTheWindowIsDestroyed) {
  auto state = get_launch_state();
  state.games->write()->emplace(7, fake_game(7));
  // The close policy is passed over here, as when the window is destroyed from outside. Emptying
  // the table must therefore hang on the destroy event and not only on a confirmed close.
  ASSERT_TRUE(fire(shell::WindowEvent::Kind::Destroyed).get());
  EXPECT_EQ(running_game_count(state), 0u);
}

TEST_F(WindowTest, AFailedCloseEventIsReportedNotFatal) {
  LogCapture log;
  for (bool game : {true, false}) {
    SCOPED_TRACE(game ? "with a game" : "without a game");
    start();
    auto state = get_launch_state();
    stop_running_games(state);
    if (game) state.games->write()->emplace(11, fake_game(11));
    // Events reach the page through this request, so its failure is a failure to emit. Set after
    // start(), because that call replaces the backend and the failure with it.
    backend_->fail_request("main", "post_script", "the page is gone");
    auto fired = fire(shell::WindowEvent::Kind::CloseRequested).get();
    ASSERT_TRUE(fired);
    // The failed event does not change the decision. With a game the window stays open although
    // the page could not be asked, and without one it closes although the page could not be told.
    EXPECT_EQ(fired->close_prevented(), game);
    const std::string message = game ? "无法发送关闭确认请求事件: the page is gone at app\\program\\window_events.cpp :"
                                     : "无法发送关闭请求事件: the page is gone at app\\program\\window_events.cpp :";
    EXPECT_EQ(log.matching(message).size(), 1u) << log.all();
    EXPECT_EQ(fake().alive, game);
  }
}

TEST_F(WindowTest, ConfirmedCloseStopsTheGamesAndExitsWithZero) {
  auto state = get_launch_state();
  state.games->write()->emplace(21, fake_game(21));
  // Sent without waiting for the reply, since the command ends the program. The exit code is
  // collected first and the reply is waited for afterwards without a look at its contents.
  auto reply = hl::invoke(running_->handle(), "confirm_close_window");
  auto code = running_->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(running_game_count(state), 0u);
  reply.wait();
}

TEST_F(WindowTest, ConfirmedCloseWithoutAnApplicationHandleIsRejected) {
  auto state = get_launch_state();
  state.games->write()->emplace(22, fake_game(22));
  // Takes away the global handle that the command needs to exit, while the shell itself goes on
  // serving. The games are stopped before the missing handle is noticed, so a rejected close still
  // empties the table. The next start() stores a handle again.
  lock_app_context()->app_handle.reset();
  auto reply = hl::invoke_wait(running_->handle(), "confirm_close_window");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error(), "找不到应用句柄");
  EXPECT_EQ(running_game_count(state), 0u) << "the games are stopped all the same";
  EXPECT_TRUE(running_->serving());
}

// ---- the page notice ----------------------------------------------------------------

TEST_F(WindowTest, ThePageNoticeTakesThePlaceOfAPageThatIsNotLoadedAgain) {
  struct Case {
    const char* name;
    bool reloaded;
    bool game;
    bool refused;   // the window refuses the notice
  };
  const std::vector<Case> cases{
      {"loaded again", true, false, false},
      {"given up", false, false, false},
      {"given up with a game running", false, true, false},
      {"given up, the notice refused", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto state = get_launch_state();
    stop_running_games(state);
    if (c.game) state.games->write()->emplace(23, fake_game(23));
    backend_->clear_failures();
    // Makes the window turn the notice down. The request is still recorded, so the count of one
    // notice below holds for this case too, and the refusal is seen only in the log.
    if (c.refused) backend_->fail_request("main", "show_page_notice", "no notice here");
    auto mark = recorder().mark();
    shell::WindowEvent event;
    event.kind = shell::WindowEvent::Kind::PageEnded;
    event.page_reloaded = c.reloaded;
    ASSERT_TRUE(backend_->fire_window_event("main", event).get());

    auto notices = requests_since(recorder(), mark, "show_page_notice");
    // A page that was loaded again needs neither the log line nor the notice. Both come only once
    // the launcher gives up on the page.
    EXPECT_EQ(log.matching("页面的网页进程多次结束，页面不再重新加载").size(), c.reloaded ? 0u : 1u) << log.all();
    if (c.reloaded) {
      EXPECT_TRUE(notices.empty());
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    // The extra sentence is added only while a game runs, so the text depends on the table at the
    // moment the page is given up.
    const std::string text = std::string(kPageNoticeText) + (c.game ? kPageNoticeGamesText : "");
    EXPECT_EQ(notices[0].detail, (shell::Json{{"title", "页面无法显示"}, {"text", text},
                                              {"reload", kPageNoticeReload}, {"quit", kPageNoticeQuit}}));
    EXPECT_EQ(log.matching("无法显示页面提示: no notice here").size(), c.refused ? 1u : 0u) << log.all();
    EXPECT_EQ(running_game_count(state), c.game ? 1u : 0u) << "the notice stops nothing";
    EXPECT_TRUE(fake().alive && fake().visible);
  }
  backend_->clear_failures();
}

TEST_F(WindowTest, TheNoticesEndButtonStopsTheGamesAndExitsWithZero) {
  auto state = get_launch_state();
  state.games->write()->emplace(24, fake_game(24));
  // The notice's button is a decision already made, so unlike a close request it asks for no
  // confirmation even though a game is running.
  ASSERT_TRUE(fire(shell::WindowEvent::Kind::QuitRequested).get());
  auto code = running_->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(running_game_count(state), 0u);
}

TEST_F(WindowTest, FocusRecordsTheGeometryOnlyWhileTheRecordIsIncomplete) {
  struct Case {
    const char* name;
    WindowState before;
    bool focused;
    bool animating;
    WindowState after;
  };
  // Focus reads the whole geometry at once: with only the size 900 x 500 on record, the result is
  // this size and position, not the old size joined to a new position. A complete record stays as
  // it is, wherever the window is now.
  const WindowState here{PhysicalSize{1080, 640}, PhysicalPosition{333, 111}};
  const WindowState other{PhysicalSize{900, 500}, PhysicalPosition{1, 2}};
  const std::vector<Case> cases{
      {"empty record", {}, true, false, here},
      {"size only", {PhysicalSize{900, 500}, std::nullopt}, true, false, here},
      {"complete record", other, true, false, other},
      {"during an animation", {std::nullopt, PhysicalPosition{1, 2}}, true, true, {std::nullopt, PhysicalPosition{1, 2}}},
      {"focus lost", {}, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(1080, 640, 333, 111);
    *lock_window_state() = c.before;
    // During an animation the window has an in-between size that must not be remembered as the
    // user's own. The flag is raised by hand and lowered before the checks, so a failed check
    // cannot leave it up for later tests.
    if (c.animating) {
      ASSERT_TRUE(begin_window_animation());
    }
    auto mark = recorder().mark();
    ASSERT_TRUE(fire(shell::WindowEvent::Kind::Focused, c.focused).get());
    if (c.animating) end_window_animation();
    EXPECT_EQ(*lock_window_state(), c.after);
    // Where the record does not change, the handler must decide from the event and the record
    // alone, without asking the window for its geometry.
    if (c.after == c.before) {
      EXPECT_TRUE(requests_since(recorder(), mark).empty()) << "nothing is read";
    }
  }
}

// ---- tray icon ---------------------------------------------------------------------------

TEST_F(WindowTest, TrayEventsOtherThanALeftReleaseDoNothing) {
  using K = shell::TrayEvent::Kind;
  using B = shell::TrayEvent::Button;
  using S = shell::TrayEvent::ButtonState;
  struct Case {
    K kind;
    B button;
    S state;
  };
  const std::vector<Case> cases{{K::Click, B::Right, S::Up},  {K::Click, B::Middle, S::Up}, {K::Click, B::Left, S::Down},
                                {K::DoubleClick, B::Left, S::Up}, {K::Enter, B::Left, S::Up},  {K::Move, B::Left, S::Up},
                                {K::Leave, B::Left, S::Up}};
  // One mark covers the whole list, since no event in it may lead to a request. A double click is
  // ignored as well, otherwise it would act on top of the single clicks that come with it.
  auto mark = recorder().mark();
  for (const auto& c : cases) click(c.kind, c.button, c.state);
  // The handlers have returned, but a task they might have spawned has not necessarily run yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(requests_since(recorder(), mark).empty());
}

TEST_F(WindowTest, TrayClicksHideAndBringBackTheWindow) {
  *lock_window_state() = kRemembered;
  auto mark = recorder().mark();
  // The window is visible, so the click takes the hiding way: 12 shrink frames, then the hide.
  // Waiting for the flag as well matters, because the next click would be ignored while it is up.
  click();
  ASSERT_TRUE(eventually([&] { return !fake().visible; }));
  ASSERT_TRUE(eventually([] { return !window_animating(); }));
  EXPECT_EQ(geometry(), (Frame{40, 40, 1870, 1030}));

  mark = recorder().mark();
  click();
  // The last frame already is the remembered geometry, which is then set once
  // more: the restore has ended when its flag is down after its frames.
  ASSERT_TRUE(eventually([&] {
    return requests_since(recorder(), mark, "set_size").size() >= 12 && !window_animating();
  }));
  EXPECT_EQ(geometry(), (Frame{1080, 640, 420, 220}));
  EXPECT_TRUE(fake().visible);
  EXPECT_TRUE(fake().focused);
  auto show = requests_since(recorder(), mark, "show");
  auto sizes = requests_since(recorder(), mark, "set_size");
  ASSERT_EQ(show.size(), 1u);
  ASSERT_EQ(sizes.size(), 12u);
  // A hidden window that grew first would appear suddenly at full size, so the show has to come
  // before the first frame.
  EXPECT_LT(show[0].seq, sizes[0].seq) << "shown first, then grown back while visible";
  EXPECT_EQ(*lock_window_state(), kRemembered);
}

TEST_F(WindowTest, TwoQuickTrayClicksRunOneAnimation) {
  auto mark = recorder().mark();
  shell::TrayEvent left;
  // Both clicks are queued before either is waited for, so the second arrives while the first
  // one's shrink is starting. It must be dropped: counted as a click of its own it could bring the
  // window straight back. The event is used with its default fields, which the handler takes as a
  // left release.
  auto first = backend_->fire_tray_event("", left);
  auto second = backend_->fire_tray_event("", left);
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  ASSERT_TRUE(eventually([&] { return !fake().visible; }));
  ASSERT_TRUE(eventually([] { return !window_animating(); }));
  std::this_thread::sleep_for(50ms);
  // Two animations would have set the size up to 24 times. The pause before this gives a late
  // second task time to show up.
  EXPECT_EQ(requests_since(recorder(), mark, "set_size").size(), 12u);
  EXPECT_FALSE(fake().visible);
  EXPECT_EQ(geometry(), (Frame{40, 40, 1870, 1030}));
}

TEST_F(WindowTest, TrayClicksWaitForARunningAnimation) {
  ASSERT_TRUE(begin_window_animation());
  auto mark = recorder().mark();
  click();
  // The flag is looked at before the window, so a click during an animation costs no request and
  // starts nothing that could pull the window the other way.
  EXPECT_TRUE(requests_since(recorder(), mark).empty()) << "not even the visibility is asked";
  end_window_animation();
}

TEST_F(WindowTest, ATrayClickWhoseVisibilityQuestionFailsBringsTheWindowBack) {
  *lock_window_state() = kRemembered;
  place(40, 40, 1870, 1030, false);
  // The window is hidden in the corner and cannot say so. The failed question counts as "not
  // visible", because the other reading would hide it again and leave the user no way to get it
  // back from the tray.
  backend_->fail_request("main", "is_visible");
  click();
  ASSERT_TRUE(eventually([&] { return fake().visible && geometry() == Frame{1080, 640, 420, 220}; }));
  EXPECT_TRUE(fake().focused);
}

TEST_F(WindowTest, TrayClickWithoutAnApplicationHandleDoesNothing) {
  // The handler finds the window through this handle. With none there it must return quietly,
  // before any request, rather than fail on an empty value.
  lock_app_context()->app_handle.reset();
  auto mark = recorder().mark();
  click();
  EXPECT_TRUE(requests_since(recorder(), mark).empty());
}

// A plain later start of the launcher brings a hidden or minimised window back
// with the focus; one with a launch address leaves the window to the launch.
TEST_F(WindowTest, APlainSecondStartBringsTheWindowBack) {
  // The second-instance handler runs on the shell's main thread, as it does in the program. The
  // inner lambda holds args and done by reference, so the wait must stay: without it both could be
  // gone before the main thread gets to them.
  auto second_start = [&](std::vector<std::string> args) {
    std::promise<void> done;
    running_->handle().run_on_main_thread([&] {
      on_second_instance(running_->handle(), args, "/");
      done.set_value();
    });
    done.get_future().wait();
  };
  *lock_window_state() = kRemembered;
  place(40, 40, 1870, 1030, false);
  second_start({"/opt/launcher", "velkorgame://launchgame/"});   // a launch address that does not parse
  // The address is recognised by its form, even though it does not parse to a launch, and so the
  // window is left hidden. The pause gives a wrongly started restore time to show it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fake().visible);

  second_start({"/opt/launcher"});
  ASSERT_TRUE(eventually([&] { return fake().visible && geometry() == Frame{1080, 640, 420, 220}; }));
  EXPECT_TRUE(fake().focused);
  ASSERT_TRUE(eventually([] { return !window_animating(); }));

  // The window already has its full size here, so nothing needs to grow. Lifting the minimised
  // state and taking the focus happen within the call, and are checked without polling.
  backend_->update_window("main", [](hl::WindowState& s) {
    s.minimized = true;
    s.focused = false;
  });
  // An argument that is not a launch address does not change the outcome: the start still counts
  // as a plain one.
  second_start({"/opt/launcher", "--other"});
  EXPECT_FALSE(fake().minimized);
  EXPECT_TRUE(fake().focused);
}

}  // namespace
