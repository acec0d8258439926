// What the sign-in commands share: their log target, the elapsed time of a
// call and the forms in which player-typed text enters a log line.
#pragma once

#include "base/mask.hpp"
#include "base/text.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace launcher {

inline constexpr const char kCommandTarget[] = "launcher_lib::login::command";

using CommandClock = std::chrono::steady_clock;

// Whole milliseconds since `start`.
inline long long elapsed_ms(CommandClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(CommandClock::now() - start).count();
}

// An account or a person's name, a phone number, or any other text typed by
// the player, as one log line shows it: masked, with control characters
// escaped so that it cannot start a line of its own.
inline std::string logged_name(std::string_view text) { return text::escape_controls(mask_name(text)); }
inline std::string logged_phone(std::string_view text) { return text::escape_controls(mask_sensitive(text)); }
inline std::string logged_text(std::string_view text) { return text::escape_controls(text); }

}  // namespace launcher
