// Helpers shared by the files of shell/common (not part of the shell's interface).
#pragma once

#include "shell/backend.hpp"

#include <future>
#include <string>
#include <string_view>

namespace shell::detail {

// A warning of the shell under `target` ("shell::gtk", ...): written to
// standard error and to the launcher's log; one given before the log starts is
// kept (a few) until `log_started`.
void warn(std::string_view target, std::string_view text);
// Writes the kept warnings; the log plug-in calls it once the log has started.
void log_started();

// Rejects the call with `error`; answers true (the call is handled).
inline bool refuse(Invoke& call, const std::string& error) {
  call.responder.reject(error);
  return true;
}

// Glob match. With `cross_slash` false, "*" stops at "/" and "**" does not.
bool glob(std::string_view pattern, std::string_view text, bool cross_slash);

// The page scripts that deliver an event and a channel message.
std::string dispatch_script(std::string_view event, const Json& payload);
std::string channel_script(std::uint32_t id, const Json& message);

// JSON text safe to place in a script: UTF-8 kept, invalid bytes replaced,
// U+2028 and U+2029 escaped.
std::string script_json(const Json& value);

// Runs `f` (answering Outcome<R>) on the event-loop thread and waits for it (at
// once when already there). A loop that has ended, or ends before running the
// work, answers `ended`, never a hang.
template <class R, class F>
Outcome<R> run_on_loop(Backend& backend, F f, const std::string& ended) {
  if (backend.on_loop_thread()) return f();
  auto promise = std::make_shared<std::promise<Outcome<R>>>();
  auto future = promise->get_future();
  // The queued work owns the promise alone: when the loop ends and drops it
  // unrun, the promise breaks and the waiter below wakes up.
  bool posted = backend.post([promise = std::move(promise), f = std::move(f)]() mutable {
    try {
      promise->set_value(f());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!posted) return fail(ErrorKind::Other, ended);
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(ErrorKind::Other, ended);
  }
}

// Runs `f` on the event-loop thread of the window's application and waits for
// it. A window that is gone or a loop that has ended answers an error.
template <class R, class F>
Outcome<R> on_loop(const std::shared_ptr<WindowImpl>& w, F f) {
  if (!w) return fail(ErrorKind::Other, "no window");
  auto core = w->app.lock();
  if (!core) return fail(ErrorKind::Other, "window `" + w->label() + "`: the application has ended");
  auto run = [w, f]() -> Outcome<R> {
    if (!w->alive()) return fail(ErrorKind::Other, "window `" + w->label() + "` is gone");
    return f(*w);
  };
  return run_on_loop<R>(core->backend(), std::move(run), "window `" + w->label() + "`: the event loop has ended");
}

}  // namespace shell::detail
