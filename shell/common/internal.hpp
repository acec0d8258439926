// Helpers shared by the files of shell/common (not part of the shell's interface).
#pragma once

#include "shell/backend.hpp"

#include <future>
#include <string>
#include <string_view>

namespace shell::detail {

// Glob match. With `cross_slash` false, "*" stops at "/" and "**" does not.
bool glob(std::string_view pattern, std::string_view text, bool cross_slash);

// The page scripts that deliver an event and a channel message.
std::string dispatch_script(std::string_view event, const Json& payload);
std::string channel_script(std::uint32_t id, const Json& message);

// JSON text safe to place in a script: UTF-8 kept, invalid bytes replaced,
// U+2028 and U+2029 escaped.
std::string script_json(const Json& value);

// Runs `f` on the event-loop thread of the window's application and waits for
// it (at once when already there). A window that is gone or a loop that has
// ended answers an error, never a hang.
template <class R, class F>
Result<R> on_loop(const std::shared_ptr<WindowImpl>& w, F f) {
  if (!w) return std::unexpected(std::string("no window"));
  auto core = w->app.lock();
  if (!core) return std::unexpected("window `" + w->label() + "`: the application has ended");
  Backend& backend = core->backend();
  auto run = [w, f]() -> Result<R> {
    if (!w->alive()) return std::unexpected("window `" + w->label() + "` is gone");
    return f(*w);
  };
  if (backend.on_loop_thread()) return run();
  auto promise = std::make_shared<std::promise<Result<R>>>();
  auto future = promise->get_future();
  // The queued work owns the promise alone: when the loop ends and drops it
  // unrun, the promise breaks and the waiter below wakes up.
  bool posted = backend.post([promise = std::move(promise), run]() {
    try {
      promise->set_value(run());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  const std::string ended = "window `" + w->label() + "`: the event loop has ended";
  if (!posted) return std::unexpected(ended);
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(ended);
  }
}

}  // namespace shell::detail
