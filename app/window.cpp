#include "app/window.hpp"

#include "app/cache.hpp"
#include "app/report.hpp"
#include "base/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace launcher {
namespace {

constexpr const char kTarget[] = "launcher_lib::window";

constexpr double kCorner = 40;            // the square the window shrinks into
constexpr double kMargin = 10;            // from the monitor's right and bottom edges
constexpr int kSteps = 10;                // frames 0 to 10
constexpr rt::Millis kFramePause{20};
constexpr double kJumpRatio = 0.1;        // restore without frames below this width ratio
constexpr std::uint32_t kDefaultWidth = 1080;
constexpr std::uint32_t kDefaultHeight = 640;
constexpr rt::Millis kStartupDelay{500};

Guarded<std::optional<shell::TrayIcon>>& tray_icon() {
  static auto* icon = new Guarded<std::optional<shell::TrayIcon>>();
  return *icon;
}

Guarded<WindowState>& window_state_record() {
  static auto* record = new Guarded<WindowState>();
  return *record;
}

// WINDOW_ANIMATING, with what the running animation is: a shrink that a
// restore asked for during it turns into that restore.
struct AnimationFlag {
  bool running = false;
  bool shrinking = false;       // the running animation is a shrink
  bool restore_asked = false;   // a restore came while the shrink ran
};

Guarded<AnimationFlag>& animating_flag() {
  static auto* flag = new Guarded<AnimationFlag>();
  return *flag;
}

bool begin_animation(bool shrink) {
  auto flag = animating_flag().lock();
  if (flag->running) return false;
  *flag = AnimationFlag{true, shrink, false};
  return true;
}

// A restore for the shrink that runs, if one does: it stops and the restore follows.
bool ask_restore_of_shrink() {
  auto flag = animating_flag().lock();
  if (!flag->running || !flag->shrinking) return false;
  flag->restore_asked = true;
  return true;
}

bool restore_asked() { return animating_flag().lock()->restore_asked; }

// Holds the animation flag raised and lowers it when it goes: at the end of the
// steps, on every early return and when the task is dropped part-way.
class AnimationHold {
 public:
  explicit AnimationHold(bool held) : held_(held) {}
  AnimationHold(AnimationHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  AnimationHold& operator=(AnimationHold&&) = delete;
  ~AnimationHold() {
    if (held_) end_window_animation();
  }
  explicit operator bool() const { return held_; }

  // The end of a shrink: lowers the flag, unless a restore was asked for
  // meanwhile; then the flag stays raised for that restore, which the caller
  // runs at once, and the answer is true. One step under the lock, so that a
  // restore asked for later starts an animation of its own.
  bool hand_over_to_restore() {
    auto flag = animating_flag().lock();
    if (flag->restore_asked) {
      *flag = AnimationFlag{true, false, false};
      return true;
    }
    *flag = AnimationFlag{};
    held_ = false;
    return false;
  }

 private:
  bool held_;
};

double ease_out_cubic(int i) {
  const double t = 1.0 - static_cast<double>(i) / kSteps;
  return 1.0 - t * t * t;
}

void set_frame(const shell::Window& window, double w, double h) {
  (void)window.set_size({to_pixel_length(w), to_pixel_length(h)});
}

void set_place(const shell::Window& window, double x, double y) {
  (void)window.set_position({to_pixel_coordinate(x), to_pixel_coordinate(y)});
}

// The shrink's reads and frames, with the flag raised by the caller. It stops
// before its next frame when a restore is asked for.
rt::Task<void> shrink_frames(const shell::Window& window) {
  co_await rt::yield();
  co_await rt::yield();

  auto position = window.outer_position();
  if (!position) {
    log_and_report(kTarget, "无法获取窗口位置: " + position.error().text);
    co_return;
  }
  auto size = window.outer_size();
  if (!size) {
    log_and_report(kTarget, "无法获取窗口大小: " + size.error().text);
    co_return;
  }
  co_await rt::yield();
  auto monitor = window.primary_monitor();
  if (!monitor) {
    log_and_report(kTarget, "获取显示器失败: " + monitor.error().text);
    co_return;
  }
  if (!*monitor) {
    log_and_report(kTarget, "无法获取主显示器");
    co_return;
  }

  const double x0 = position->x, y0 = position->y;
  const double w0 = size->width, h0 = size->height;
  const auto& m = **monitor;
  const double tx = static_cast<double>(m.position.x) + m.size.width - kCorner - kMargin;
  const double ty = static_cast<double>(m.position.y) + m.size.height - kCorner - kMargin;

  for (int i = 0; i <= kSteps; ++i) {
    if (restore_asked()) co_return;
    const double e = ease_out_cubic(i);
    const double w = std::max(w0 - (w0 - kCorner) * e, kCorner);
    const double h = std::max(h0 - (h0 - kCorner) * e, kCorner);
    const double x = x0 - (x0 - tx) * e;
    const double y = y0 - (y0 - ty) * e;
    set_frame(window, w, h);
    co_await rt::yield();
    set_place(window, x, y);
    co_await rt::yield();
    if (i < kSteps) co_await rt::sleep_for(kFramePause);
  }
  if (restore_asked()) co_return;
  set_frame(window, kCorner, kCorner);
  co_await rt::yield();
  set_place(window, tx, ty);
  co_await rt::yield();
}

struct RestoreTarget {
  shell::PhysicalSize size;
  shell::PhysicalPosition position;
};

// The restore's steps toward the target, with the flag raised by the caller.
rt::Task<void> restore_frames(const shell::Window& window, RestoreTarget target) {
  const shell::PhysicalSize target_size = target.size;
  const shell::PhysicalPosition target_position = target.position;
  auto jump = [&] {
    (void)window.set_size(target_size);
    (void)window.set_position(target_position);
  };

  co_await rt::yield();
  (void)window.unminimize();
  co_await rt::yield();

  auto position = window.outer_position();
  if (!position) {
    log_and_report(kTarget, "无法获取窗口位置: " + position.error().text);
    jump();
    co_return;
  }
  auto size = window.outer_size();
  if (!size) {
    log_and_report(kTarget, "无法获取窗口大小: " + size.error().text);
    jump();
    co_return;
  }

  const double cw = size->width, ch = size->height;
  const double cx = position->x, cy = position->y;
  const double tw = target_size.width, th = target_size.height, tx = target_position.x, ty = target_position.y;
  if (std::abs(cw - tw) / tw < kJumpRatio) {
    jump();
    co_return;
  }

  co_await rt::yield();
  for (int i = 0; i <= kSteps; ++i) {
    const double e = ease_out_cubic(i);
    const double w = std::min(cw + (tw - cw) * e, tw);
    const double h = std::min(ch + (th - ch) * e, th);
    const double fx = cx + (tx - cx) * e;
    const double fy = cy + (ty - cy) * e;
    set_frame(window, w, h);
    co_await rt::yield();
    set_place(window, fx, fy);
    co_await rt::yield();
    if (i < kSteps) co_await rt::sleep_for(kFramePause);
  }
  (void)window.set_size(target_size);
  co_await rt::yield();
  (void)window.set_position(target_position);
  co_await rt::yield();

  {
    auto record = lock_window_state();
    record->size = target_size;
    record->position = target_position;
    log::debug(kTarget, "动画完成后更新窗口状态: size={}, position={}", debug_form(record->size),
               debug_form(record->position));
  }
}

// The remembered geometry, else 1080 x 640 centred on the primary monitor, else at (0, 0).
RestoreTarget restore_target(const shell::Window& window) {
  const WindowState remembered = *lock_window_state();
  if (remembered.complete()) return {*remembered.size, *remembered.position};
  RestoreTarget target{{kDefaultWidth, kDefaultHeight}, {0, 0}};
  if (auto monitor = window.primary_monitor(); monitor && *monitor) {
    const auto& m = **monitor;
    const std::int64_t x = std::int64_t(m.position.x) + (std::int64_t(m.size.width) - kDefaultWidth) / 2;
    const std::int64_t y = std::int64_t(m.position.y) + (std::int64_t(m.size.height) - kDefaultHeight) / 2;
    target.position = {to_pixel_coordinate(static_cast<double>(x)), to_pixel_coordinate(static_cast<double>(y))};
  }
  return target;
}

// The shrink on any window handle (the main window or the window of an event),
// then the hide when asked for. A restore asked for during it wins: the window
// is not hidden (or is shown again, when the restore came just as it was
// hidden), gets the focus and grows back from where the shrink stopped.
rt::Task<void> shrink_held(shell::Window window, AnimationHold hold, bool then_hide) {
  if (!hold) {
    if (then_hide) (void)window.hide();
    co_return;
  }
  co_await shrink_frames(window);
  if (then_hide && !restore_asked()) (void)window.hide();
  if (!hold.hand_over_to_restore()) co_return;
  (void)window.show();
  (void)window.set_focus();
  const RestoreTarget target = restore_target(window);
  co_await restore_frames(window, target);
}

rt::Task<void> shrink(shell::Window window, bool then_hide) {
  auto steps = shrink_held(std::move(window), AnimationHold(begin_animation(true)), then_hide);
  co_await std::move(steps);
}

}  // namespace

std::optional<shell::Window> get_main_window(const shell::AppHandle& app) {
  if (!app.valid()) return std::nullopt;
  return app.get_window("main");
}

// ---- remembered geometry and the animation flag ------------------------------

Guarded<WindowState>::Guard lock_window_state() { return window_state_record().lock(); }

std::string debug_form(const std::optional<shell::PhysicalSize>& size) {
  if (!size) return "None";
  return fmt::format("Some(PhysicalSize {{ width: {}, height: {} }})", size->width, size->height);
}

std::string debug_form(const std::optional<shell::PhysicalPosition>& position) {
  if (!position) return "None";
  return fmt::format("Some(PhysicalPosition {{ x: {}, y: {} }})", position->x, position->y);
}

bool begin_window_animation() { return begin_animation(false); }

void end_window_animation() { *animating_flag().lock() = AnimationFlag{}; }

bool window_animating() { return animating_flag().lock()->running; }

void record_window_state(const shell::Window& window) {
  if (window_animating()) {
    log::debug(kTarget, "动画正在进行，跳过保存窗口状态");
    return;
  }
  // The requests come first: the record's lock is never held across one.
  auto size = window.outer_size();
  auto position = window.outer_position();
  if (!size && !position) return;
  auto record = lock_window_state();
  if (size) record->size = *size;
  if (position) record->position = *position;
  log::debug(kTarget, "已保存窗口状态: size={}, position={}", debug_form(record->size), debug_form(record->position));
}

void save_window_state(const shell::Window& window) { record_window_state(window); }

// ---- animations -----------------------------------------------------------------

std::uint32_t to_pixel_length(double value) {
  if (std::isnan(value)) return 0;
  constexpr double top = std::numeric_limits<std::uint32_t>::max();
  if (value <= 0) return 0;
  if (value >= top) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);   // truncates toward zero
}

std::int32_t to_pixel_coordinate(double value) {
  if (std::isnan(value)) return 0;
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  if (value <= low) return std::numeric_limits<std::int32_t>::min();
  if (value >= high) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);    // truncates toward zero
}

rt::Task<void> animate_window_to_corner(shell::Window window) { co_await shrink(std::move(window), false); }

rt::Task<void> animate_window_restore(shell::Window window, std::uint32_t width, std::uint32_t height,
                                      std::int32_t x, std::int32_t y) {
  AnimationHold hold(begin_window_animation());
  if (!hold) co_return;
  co_await restore_frames(window, RestoreTarget{{width, height}, {x, y}});
}

void restore_window_animated(const shell::Window& window) {
  if (ask_restore_of_shrink()) return;
  const RestoreTarget target = restore_target(window);
  rt::spawn(animate_window_restore(window, target.size.width, target.size.height, target.position.x,
                                   target.position.y));
}

// ---- tasks -----------------------------------------------------------------------

rt::Task<void> startup_window_task(shell::Window window) {
  co_await rt::sleep_for(kStartupDelay);
  save_window_state(window);
}

rt::Task<void> tray_hide_window_task(shell::Window window) { co_await shrink(std::move(window), true); }

rt::Task<void> launch_hide_window_task(shell::Window window) { co_await shrink(std::move(window), true); }

rt::Task<void> animate_window_to_corner_on_close(shell::Window window) { co_await shrink(std::move(window), true); }

// ---- the tray icon -----------------------------------------------------------------

void set_tray_icon(shell::TrayIcon icon) { *tray_icon().lock() = std::move(icon); }

bool tray_icon_shown() {
  auto icon = *tray_icon().lock();
  return icon && icon->shown();
}

void hide_or_minimise_window(const shell::Window& window) {
  if (tray_icon_shown()) {
    // Begun here, before the task runs: a restore asked for from now on wins.
    rt::spawn(shrink_held(window, AnimationHold(begin_animation(true)), true));
    return;
  }
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) log::warn(kTarget, "没有系统托盘可以找回隐藏的窗口，窗口改为最小化");
  (void)window.minimize();
}

void apply_launch_window_policy(const shell::Window& window) {
  const auto setting = get_cached_setting("LaunchMinimized");
  if (setting == 0) return;
  if (setting == 1) {
    (void)window.minimize();
    return;
  }
  hide_or_minimise_window(window);
}

}  // namespace launcher
