/*
 * Runs an application on the headless backend and calls its commands as a page would. A call is
 * posted to the event loop, dispatched there by the application's core, and its reply comes back
 * through a future shared with the waiting test. Running holds the loop on its own thread, so
 * calls can be answered while the test's thread blocks.
 */
#include "support/headless_harness.hpp"

#include "app/app_config.hpp"

#include <mutex>
#include <stdexcept>

namespace shell::headless {

Config test_config() {
  Config c;
  c.product_name = "Tessarine";
  c.version = "1.2.0";
  c.identifier = "com.tessarine.launcher.test";
  c.windows.push_back(launcher::main_window_config());
  return c;
}

// Grants add up: a command that already has an entry gets one more grant behind the earlier ones,
// so granting it for "main" and then for "other" leaves two.
void grant(Config& config, std::initializer_list<std::string_view> commands, std::string window,
           std::optional<Json> scope) {
  for (auto c : commands) {
    PermissionGrant g;
    g.windows = {window};
    g.local = true;
    g.scope = scope;
    auto it = config.permissions.find(c);
    if (it == config.permissions.end()) it = config.permissions.emplace(std::string(c), std::vector<PermissionGrant>{}).first;
    it->second.push_back(std::move(g));
  }
}

// ---------------------------------------------------------------------------
// Page calls
// ---------------------------------------------------------------------------
namespace {

// Answers the future once: with the command's reply, or, when the call is
// destroyed undelivered, with a rejection.
struct PendingReply {
  std::promise<Reply> promise;
  std::mutex mutex;
  bool done = false;

  void answer(Reply r) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    promise.set_value(std::move(r));
  }
  ~PendingReply() {
    // Runs when the last owner lets go, so no lock is needed; without this value the waiting
    // future would throw broken_promise.
    if (!done) promise.set_value(Reply{false, Json("the event loop ended before the call was delivered")});
  }
};

}  // namespace

std::future<Reply> invoke(const AppHandle& app, std::string command, Json args, CallFrom from) {
  auto pending = std::make_shared<PendingReply>();
  auto future = pending->promise.get_future();
  auto core = app.core();
  if (!core) {
    pending->answer(Reply{false, Json("no application")});
    return future;
  }
  detail::PageCall call;
  call.window_label = from.window;
  call.webview_label = from.webview.empty() ? from.window : from.webview;
  call.main_frame = from.main_frame;
  call.local_origin = from.local_origin;
  call.command = std::move(command);
  call.args = std::move(args);
  call.reply = [pending](bool ok, OrderedJson value) {
    // The text is taken first, because the next line moves the value away.
    std::string text = detail::reply_text(ok, value);
    pending->answer(Reply{ok, Json(std::move(value)), std::move(text)});
  };
  // A queued call does not keep the core alive; if the core is gone by then, the call is dropped
  // and PendingReply's destructor answers.
  std::weak_ptr<detail::AppCore> weak = core;
  bool posted = core->backend().post([weak, call = std::move(call)]() mutable {
    if (auto c = weak.lock()) c->dispatch(std::move(call));
  });
  if (!posted) pending->answer(Reply{false, Json("the event loop is not running")});
  return future;
}

// A time-out does not cancel the call: the command may still run later, and its answer is then
// discarded.
Reply invoke_wait(const AppHandle& app, std::string command, Json args, CallFrom from, Millis timeout) {
  auto f = invoke(app, std::move(command), std::move(args), std::move(from));
  if (f.wait_for(timeout) != std::future_status::ready) return Reply{false, Json("no answer within the time-out")};
  return f.get();
}

// ---------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------
Running::Running(App app, Millis timeout) : app_(std::move(app)), backend_(backend_of(app_.handle())) {
  if (!backend_) throw std::logic_error("headless::Running needs an application on the headless backend");
  result_ = result_promise_.get_future().share();
  thread_ = std::thread([this] {
    try {
      result_promise_.set_value(app_.run());
    } catch (...) {
      // An exception leaving the thread would terminate the program; stored here, it is rethrown
      // by wait().
      result_promise_.set_exception(std::current_exception());
    }
  });
  backend_->wait_serving(timeout);
}

Running::~Running() {
  if (!backend_->ended()) app_.handle().exit(0);
  // Destroying a joinable thread terminates the program, so the loop is told to exit first and
  // then joined.
  if (thread_.joinable()) thread_.join();
}

// May be called again: the join is skipped and the shared future still holds the result.
Outcome<int> Running::wait() {
  if (thread_.joinable()) thread_.join();
  return result_.get();
}

}  // namespace shell::headless
