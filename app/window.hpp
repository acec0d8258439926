// The launcher's main window: its remembered geometry, the shrink-into-the-corner
// and grow-back animations, the tasks that hide and restore it, and the tray
// icon that brings a hidden window back (the window events with the close
// policy and the tray icon's clicks are in window_events.hpp).
//
// All geometry is in physical pixels (outer size and position as the shell
// reports and sets them; the primary monitor's full bounds). Every window
// request goes through shell::Window, which carries it out on the event-loop
// thread. The two records below each have a lock of their own; no code holds
// both, and neither is held across a window request, a yield or a sleep.
#pragma once

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "shell/shell.hpp"

#include <optional>
#include <string>

namespace launcher {

// The window labelled "main", when it exists.
std::optional<shell::Window> get_main_window(const shell::AppHandle& app);

// ---- remembered geometry and the animation flag ------------------------------

// The main window's remembered outer size and position (physical pixels).
struct WindowState {
  std::optional<shell::PhysicalSize> size;
  std::optional<shell::PhysicalPosition> position;
  bool complete() const { return size && position; }
  bool operator==(const WindowState&) const = default;
};

// The process-wide record, for one step at a time.
Guarded<WindowState>::Guard lock_window_state();

// "Some(PhysicalSize { width: 1080, height: 640 })", "None", and the same for positions.
std::string debug_form(const std::optional<shell::PhysicalSize>& size);
std::string debug_form(const std::optional<shell::PhysicalPosition>& position);

// WINDOW_ANIMATING: true while a window animation runs. `begin_window_animation`
// raises it and answers true, or answers false when it was already raised.
bool begin_window_animation();
void end_window_animation();
bool window_animating();

// Stores the window's current outer size and position in the record, unless an
// animation runs. (The main window and a window of an event are the same handle
// kind here; both names are kept for their callers.)
void save_window_state(const shell::Window& window);
void record_window_state(const shell::Window& window);

// ---- animations -----------------------------------------------------------------

// Geometry helpers of the animations: a fraction truncated toward zero and
// clamped to the field's range; a value that is not a number becomes 0.
std::uint32_t to_pixel_length(double value);
std::int32_t to_pixel_coordinate(double value);

// Shrinks the window into a 40 x 40 square 10 pixels from the primary monitor's
// bottom-right corner: 11 eased frames, 20 ms apart. Does nothing while another
// animation runs; a failed read of the geometry or the monitor is logged and
// reported and leaves the window untouched. A restore asked for while it runs
// (restore_window_animated) stops it and follows it at once.
rt::Task<void> animate_window_to_corner(shell::Window window);

// Grows the window back to the target in 11 eased frames (at once when its
// width is already within 10 % of the target's), then remembers the target.
rt::Task<void> animate_window_restore(shell::Window window, std::uint32_t width, std::uint32_t height,
                                      std::int32_t x, std::int32_t y);

// Picks the restore target (the remembered geometry, else 1080 x 640 centred on
// the primary monitor, else at (0, 0)) and starts the restore; returns at once.
// While a shrink runs the restore wins: the shrink stops, the hide that was to
// follow it is dropped (or undone: the window is shown again) and the window
// grows back from where the shrink left it, with the focus. While a restore
// runs already, nothing more happens.
void restore_window_animated(const shell::Window& window);

// ---- tasks (each spawned detached on the run time) -----------------------------

// 500 ms after setup: remembers the window's first geometry.
rt::Task<void> startup_window_task(shell::Window window);
// Shrink into the corner, then hide (hidden even when the shrink did nothing,
// unless a restore came meanwhile).
rt::Task<void> tray_hide_window_task(shell::Window window);
rt::Task<void> launch_hide_window_task(shell::Window window);
rt::Task<void> animate_window_to_corner_on_close(shell::Window window);

// ---- the tray icon -----------------------------------------------------------------

// The tray icon built at setup. A hidden window comes back through its click,
// so the launcher hides its window only while a tray host shows the icon.
void set_tray_icon(shell::TrayIcon icon);
bool tray_icon_shown();

// Steps the window aside where the player finds it again: while the tray icon
// is shown, shrinks it into the corner and hides it, as the hide tasks above
// do (detached; the shrink is begun before this returns, so a restore asked
// for afterwards always wins over it); without a tray host it minimises it
// instead, so that it stays on the task bar, and says so in the log once per
// process. Never waits.
void hide_or_minimise_window(const shell::Window& window);

// What happens to the main window once a game has started, by the setting
// "LaunchMinimized": 0 nothing, 1 minimise, anything else or absent shrink and
// hide (hide_or_minimise_window: minimised without a tray host).
// Never fails and never waits for the animation.
void apply_launch_window_policy(const shell::Window& window);

}  // namespace launcher
